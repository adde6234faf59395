// The further names and the classes of drivers. Either file may be missing.
#include <devices/devno.h>
#include <kplt/atomic.h>
#include <modules/bindings.h>

#include "framework.h"
#include "text.h"

// Reads two text files into the tables that tie names to drivers. The alias file goes through a
// small state machine that gathers comma-joined words into one name, finds the driver's major
// number and enters each alias in the caller's hash. The class file becomes a linked list of
// exporter and class pairs, which add_class extends at the head under a lock and get_class walks
// without taking it. Reading the class file again starts by emptying that list.
const char* dafile = "/etc/driver_aliases";
const char* class_file = "/etc/driver_classes";
hwc_class* hcl_head;

namespace {

kmutex_t class_list_lock;  // among writers

// A line is a driver's name and one alias, each of which may be several words joined by commas.
class AliasFileReader {
 public:
  AliasFileReader(ConfigFile& file, binding_hash* hash) : file_{file}, hash_{hash} {}

  // A token that does not fit is reported and passed over, and the state stays as it was. In "drv
  // a b" the word b draws a complaint, but a is still bound at the end of the line.
  void read() {
    for (Token token = Token::NEWLINE; token != Token::EOF;) {
      token = file_.next(token_);
      if (ends_line(token)) {
        end_line();
      } else if (token == Token::POUND) {
        file_.skip_line();
      } else if (is_broken_string(token, token_)) {
        drop_line();
      } else if (!(is_word(token) && take_word()) && !(token == Token::COMMA && take_comma())) {
        file_.complain("Unexpected token '%s'", token_);
      }
    }
  }

 private:
  enum class Reading { nothing, driver, alias };

  void drop_line() {
    reading_ = Reading::nothing;
    after_comma_ = false;
    name_.clear();
    file_.skip_line();
  }

  // Refuses a comma with no word before it, at the start of a line or straight after another
  // comma.
  bool take_comma() {
    if (reading_ == Reading::nothing || after_comma_) return false;
    name_.add(',');
    after_comma_ = true;
    return true;
  }

  // For "drv a,b": drv becomes the driver's name; a, with no comma before it, ends that name and
  // starts the alias; the comma and b extend it to "a,b".
  bool take_word() {
    if (!std::exchange(after_comma_, false)) {
      if (reading_ == Reading::alias) return false;
      // The look-up waits for the alias's first word, because until then a comma could still
      // lengthen the driver's name. A line for an unknown driver is dropped without a message, and
      // true is returned so that read does not complain.
      if (reading_ == Reading::driver && (major_ = mod_name_to_major(name_.text())) == NO_MAJOR) {
        drop_line();
        return true;
      }
      reading_ = reading_ == Reading::nothing ? Reading::driver : Reading::alias;
      name_.clear();
    }
    name_.add(token_);
    return true;
  }

  void end_line() {
    // Tested first, so that an alias cut short is not bound.
    if (name_.overflowed()) {
      file_.complain("name too long");
    } else if (reading_ == Reading::driver || after_comma_) {
      file_.complain("Missing alias for %s", name_.text());
    } else if (reading_ == Reading::alias && !make_mbind(name_.text(), major_, nullptr, hash_)) {
      // The leading "!" sends the message to the system log and not to the console.
      cmn_err(Severity::warning, "!Driver alias \"%s\" conflicts with an existing driver name or alias.", name_.text());
    }
    drop_line();
  }

  ConfigFile& file_;
  binding_hash* hash_;
  Reading reading_ = Reading::nothing;
  bool after_comma_ = false;
  major_t major_ = NO_MAJOR;
  char token_[TOKEN_MAX];
  char name_buffer_[TOKEN_MAX];
  TextBuilder name_{name_buffer_, sizeof name_buffer_};
};

void discard_classes() {
  // The body frees the entry it stands on, so the walk must have read class_next before the body
  // runs.
  for (hwc_class& entry : chain_removable<&hwc_class::class_next>(std::exchange(hcl_head, nullptr))) {
    string_free(entry.class_exporter);
    string_free(entry.class_name);
    kmem_delete(&entry);
  }
}

}  // namespace

void make_aliases(binding_hash* hash) {
  if (ConfigFile file{kobj_open_file(dafile)}) AliasFileReader{file, hash}.read();
}

void add_class(const char* exporter, const char* class_name) {
  auto* entry = kmem_new<hwc_class>();
  MutexGuard guard{class_list_lock};
  *entry = {hcl_head, string_dup(exporter), string_dup(class_name)};
  // The entry's fields must be visible before the pointer to it, or a get_class on another
  // processor could follow an unset link.
  membar_producer();
  hcl_head = entry;
}

// Returns the number of matches even when they exceed the capacity: three matches with room for
// two store two names and return 3. Null names only counts. The strings still belong to the list.
size_t get_class(const char* exporter, const char** names, size_t capacity) {
  size_t count = 0;
  for (const hwc_class& entry : chain<&hwc_class::class_next>(read_once(hcl_head))) {
    if (!strings_equal(entry.class_exporter, exporter)) continue;
    if (names != nullptr && count < capacity) names[count] = entry.class_name;
    count++;
  }
  return count;
}

// A line is a driver's name and its classes.
void read_class_file() {
  discard_classes();
  ConfigFile file{kobj_open_file(class_file)};
  if (!file) return;

  char text[TOKEN_MAX];
  char exporter[TOKEN_MAX] = "";
  for (Token token = file.next(text); token != Token::EOF; token = file.next(text)) {
    // An empty exporter means that the next word names the driver. For "drv a b" the pairs added
    // are drv with a, then drv with b.
    if (token == Token::NEWLINE) exporter[0] = '\0';
    if (token == Token::POUND) file.skip_line();
    if (!is_word(token) || is_broken_string(token, text)) continue;
    if (exporter[0] == '\0') {
      strcpy(exporter, text);
    } else {
      add_class(exporter, text);
    }
  }
}
