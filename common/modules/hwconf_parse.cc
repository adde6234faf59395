// Reading a driver's configuration file: specifications, each a list of entries ended by a semicolon.
//
//   name="disk" parent="pseudo" instance=0 sizes=1,2,3 removable;
//
// A specification without a name, parent or class holds the driver's global properties.
#include <devices/property.h>

#include "framework.h"
#include "hwconf.h"
#include "text.h"

namespace {

// Reads a configuration file into two results: specifications filed in groups, and global
// properties appended to a list. The file loop starts a SpecReader at a name token, and the reader
// then pulls tokens itself up to the semicolon. PendingProperty collects one property at a time
// and stores it on a scratch node, whose list the finished specification takes over. After that,
// classify files the specification, moves its properties to the global list, or reports and frees
// it. Loop and reader share one token buffer, so text that must outlast a token is duplicated.
constexpr size_t VALUE_MAX = 1024;

// One of the values of a property.
struct val_list {
  val_list* val_next;
  char* string;  // null for an integer
  int integer;
};

bool valid_prop_name(const char* name) {
  for (; *name != '\0'; name++) {
    // The signed cast makes bytes from 0x80 up negative, so they fail together with control
    // characters and the space: 0xE9 becomes -23, below '!'.
    if (int8_t(*name) < '!' || strchr("/\\:[]@", *name) != nullptr) return false;
  }
  return true;
}

// Mixed case does not count: "Parent" is read as an ordinary property name.
bool is_keyword(const char* text, const char* lower, const char* upper) {
  return strings_equal(text, lower) || strings_equal(text, upper);
}

// The property being read: its name, and its values so far.
class PendingProperty : Immovable {
 public:
  ~PendingProperty() { clear(); }

  // Expects no name to be pending, as the old pointer is overwritten; begin_entry calls make_prop
  // first for this reason.
  void begin(const char* name) { name_ = string_dup(name); }
  void add_val(const char* string) { append({.string = string_dup(string)}); }
  void add_val(int integer) { append({.integer = integer}); }

  // Gives the node the property, if one has been begun.
  void make_prop(const ConfigFile& file, dev_info_t* node) {
    if (name_ == nullptr) return;
    if (!valid_prop_name(name_)) {
      cmn_err(Severity::warning, "invalid property name '%s'", name_);
    } else if (strings_ != 0 && strings_ != count_) {
      cmn_err(Severity::warning, "Mixed types in value list");
    } else if (store(node) != PropResult::ok) {
      file.complain("cannot create property %s", name_);
    }
    clear();
  }

 private:
  void append(const val_list& value) {
    *end_ = kmem_new<val_list>();
    **end_ = value;
    // end_ is the link to fill next, which keeps the values in file order without walking the
    // list.
    end_ = &(*end_)->val_next;
    count_++;
    strings_ += value.string != nullptr;
  }

  template <typename T, typename Member>
  KmemBuffer<T> gather(Member val_list::*member) const {
    KmemBuffer<T> array{count_};
    T* to = array.get();
    for (const val_list& value : chain<&val_list::val_next>(values_)) *to++ = value.*member;
    return array;
  }

  PropResult store(dev_info_t* node) const {
    // A bare name such as "removable" has no values and is stored as the integer 0.
    if (count_ == 0) return e_ddi_prop_update_int(NODEV, node, name_, 0);
    if (strings_ == 0) {
      // The gathered array is a temporary that lives until the update call has returned.
      return e_ddi_prop_update_int_array(NODEV, node, name_, gather<int>(&val_list::integer).get(), count_);
    }
    return e_ddi_prop_update_string_array(NODEV, node, name_, gather<const char*>(&val_list::string).get(), count_);
  }

  void clear() {
    string_free(std::exchange(name_, nullptr));
    for (val_list& value : chain_removable<&val_list::val_next>(std::exchange(values_, nullptr))) {
      string_free(value.string);
      kmem_delete(&value);
    }
    // The old end lay in a value that has just been freed.
    end_ = &values_;
    count_ = strings_ = 0;
  }

  char* name_ = nullptr;
  val_list* values_ = nullptr;
  // Points into this very object while the list is empty, so a moved copy would append to the
  // wrong list.
  val_list** end_ = &values_;
  size_t count_ = 0;
  size_t strings_ = 0;
};

// Reads one specification. Its properties are gathered on a node that is in no tree.
class SpecReader : Immovable {
 public:
  SpecReader(ConfigFile& file, char* text) : file_{file}, text_{text} {}

  ~SpecReader() {
    // The specification is still here if the entry was abandoned or spoilt. finish() attaches the
    // properties gathered so far, so that they are given up with it.
    if (spec_ != nullptr) hwc_free(finish());
  }

  // The first token, a name, has been read. Null if the entry is abandoned.
  hwc_spec* get_hwc_spec() {
    for (Token token = Token::NAME; token != Token::SEMICOLON; token = file_.next(text_, VALUE_MAX)) {
      if (!take(token)) return nullptr;
    }
    // Ending in the middle of an entry, as in "parent=;", costs only that entry: the specification
    // is still returned unless it is spoilt.
    if (at_entry_end()) {
      property_.make_prop(file_, node_.get());
    } else {
      file_.complain("Unexpected end of line");
    }
    return spoilt_ ? nullptr : finish();
  }

 private:
  enum class Entry { parent, name, device_class, property };
  enum class Expecting { entry, equals, value, comma_or_entry };

  hwc_spec* finish() {
    spec_->hwc_devi_sys_prop_ptr = node_->devi_sys_prop_ptr;
    return std::exchange(spec_, nullptr);
  }

  // A property may stand without a value, so a name or semicolon may follow it directly; "parent",
  // "name" and "class" need their "=".
  bool at_entry_end() const {
    return expecting_ == Expecting::entry || expecting_ == Expecting::comma_or_entry ||
           (expecting_ == Expecting::equals && entry_ == Entry::property);
  }

  // False abandons the entry.
  bool take(Token token) {
    if (token == Token::EOF) {
      file_.complain("Unexpected EOF");
      return false;
    }
    // Line ends carry no meaning inside a specification, which may therefore span several lines.
    if (token == Token::NEWLINE) return true;
    if (token == Token::STRING && expecting_ == Expecting::value) return take_string();

    if (token == Token::POUND) {
      file_.skip_line();
    } else if (token == Token::NAME && at_entry_end()) {
      begin_entry();
    } else if (is_number(token) && expecting_ == Expecting::value && entry_ == Entry::property) {
      take_number();
    } else if ((token == Token::EQUALS && expecting_ == Expecting::equals) ||
               (token == Token::COMMA && expecting_ == Expecting::comma_or_entry)) {
      expecting_ = Expecting::value;
    } else {
      // The token is dropped and the state stays as it was, so reading goes on as if the token had
      // not been there.
      file_.complain("Unexpected token '%s'", text_);
    }
    return true;
  }

  void begin_entry() {
    // Nothing marks the end of a value list but the next name or the semicolon, so the previous
    // property is stored here, before begin() takes a new name.
    property_.make_prop(file_, node_.get());
    expecting_ = Expecting::equals;
    if (is_keyword(text_, "parent", "PARENT")) {
      entry_ = Entry::parent;
    } else if (is_keyword(text_, "name", "NAME")) {
      entry_ = Entry::name;
    } else {
      entry_ = is_keyword(text_, "class", "CLASS") ? Entry::device_class : Entry::property;
      // A class is both a field of the specification and a property, named in lower case however
      // the file spells it.
      property_.begin(entry_ == Entry::device_class ? "class" : text_);
    }
  }

  // A repeated attribute abandons the entry. After name="a" parent="b" without a semicolon,
  // name="c" parent="d"; fails at "c"; the file loop resumes at parent, which then makes a
  // specification of its own and is reported for its missing name.
  bool set_once(char*& field, const char* complaint) {
    if (field != nullptr) {
      file_.complain("%s%s", complaint,
                     entry_ == Entry::device_class ? "" : " (the ';' may have been omitted on previous spec!)");
      return false;
    }
    field = string_dup(text_);
    return true;
  }

  bool take_string() {
    if (is_broken_string(Token::STRING, text_)) spoilt_ = true;
    // Parent and name take a single value, so a comma after them is unexpected. Properties and
    // classes change this below.
    expecting_ = Expecting::entry;
    if (entry_ == Entry::parent) return set_once(spec_->hwc_parent_name, "'parent' property already specified");
    if (entry_ == Entry::name) return set_once(spec_->hwc_devi_name, "'name' property already specified");
    if (entry_ == Entry::device_class && !set_once(spec_->hwc_class_name, "'class' property already specified")) {
      return false;
    }
    property_.add_val(text_);
    // Further values of a class are plain property values: class="a","b" sets the class name to
    // "a" and gives the property both strings.
    entry_ = Entry::property;
    expecting_ = Expecting::comma_or_entry;
    return true;
  }

  // A specification with a bad number is read to its end, lest what follows be taken for another.
  void take_number() {
    uint64_t value = 0;
    if (!kobj_getvalue(text_, &value)) {
      file_.complain("invalid number '%s'", text_);
      spoilt_ = true;
    }
    // Only the low 32 bits are kept, so 0xffffffff is stored as -1.
    property_.add_val(int(value));
    expecting_ = Expecting::comma_or_entry;
  }

  ConfigFile& file_;
  char* text_;
  hwc_spec* spec_ = kmem_new<hwc_spec>();
  KmemBuffer<dev_info_t> node_ = KmemBuffer<dev_info_t>::zeroed(1);
  PendingProperty property_;
  Entry entry_ = Entry::property;
  Expecting expecting_ = Expecting::entry;
  bool spoilt_ = false;
};

// Appends at the tail, so global properties keep the order of the file. The specification's
// pointer is cleared because the list has a new owner when the specification is freed.
void add_props(hwc_spec* spec, ddi_prop_t** list) {
  while (*list != nullptr) list = &(*list)->prop_next;
  *list = std::exchange(spec->hwc_devi_sys_prop_ptr, nullptr);
}

// Takes over the specification: it goes to add_spec or is freed here. One that has only a name, or
// only a parent or class, is reported and its properties are dropped with it.
void classify(hwc_spec* spec, const ConfigFile& file, par_list** groups, ddi_prop_t** properties) {
  const bool named = spec->hwc_devi_name != nullptr;
  const bool placed = spec->hwc_parent_name != nullptr || spec->hwc_class_name != nullptr;
  if (named && placed) return add_spec(spec, groups);
  if (named || placed) {
    file.complain(named ? "missing parent or class attribute" : "missing name attribute");
  } else {
    add_props(spec, properties);
  }
  hwc_free(spec);
}

int hwc_parse_now(const char* name, par_list** groups, ddi_prop_t** properties) {
  ConfigFile file{kobj_open_path(name, true)};
  if (!file) {
    if (has(moddebug, ModDebug::errors)) cmn_err(Severity::warning, "Cannot open %s", name);
    // Neither output has been touched at this point.
    return -1;
  }

  const KmemBuffer<char> text{VALUE_MAX};
  for (Token token; (token = file.next(text.get(), VALUE_MAX)) != Token::EOF;) {
    if (token == Token::POUND) file.skip_line();
    // Stray tokens between specifications are skipped without a message. This is also how reading
    // finds the next name after an abandoned entry.
    if (token != Token::NAME) continue;
    if (hwc_spec* spec = SpecReader{file, text.get()}.get_hwc_spec()) classify(spec, file, groups, properties);
  }
  return 0;
}

}  // namespace

int hwc_parse(const char* name, par_list** groups, ddi_prop_t** properties) {
  int result;
  // The function refers to locals and arguments of this frame, so it has to finish before this
  // call returns.
  run_on_fresh_stack("hwc_parse", [&] { result = hwc_parse_now(name, groups, properties); });
  return result;
}
