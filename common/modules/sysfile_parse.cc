// Reading the kernel configuration file into its list of entries. A bad line is reported and skipped.
//
// This runs between the allocator's two phases, when nothing from kmem_alloc may be kept: the entries have an arena of
// their own, and are never freed.
#include <kplt/memory.h>
#include <kplt/segkmem.h>
#include <modules/sysfile.h>
#include <os/log/console.h>
#include <os/tunables.h>

#include "framework.h"
#include "text.h"

// Turns the text of the system file into entries, appended in file order to the list that starts
// at sysparam_hd. mod_read_system_file creates the arena first, since kept strings and entries
// come from it, then may ask at the console for another file, and runs a SystemFileReader over
// what it opens. The first token of a line picks the command, whose handler gathers the value and
// keeps an entry. With the list complete, the kernel's own variables are set, and the boot
// settings are applied unless the operator was asked.
const char* systemfile = "etc/system";
// The last entry, or null while the list is empty; it lets keep_entry append without a walk.
sysparam* sysparam_tl;
vmem_t* mod_sysfile_arena;

namespace {

constexpr size_t ARENA_QUANTUM = 8;
constexpr size_t ANSWER_SIZE = 64;
constexpr char NO_FILE[] = "/dev/null";

// Names are compared exactly, hence the two spellings of each command. A mixed one such as
// Forceload is unknown.
constexpr struct {
  const char* mc_cmdname;
  SysCommand mc_type;
} modcmd[] = {
    {"exclude", SysCommand::exclude},
    {"EXCLUDE", SysCommand::exclude},
    {"include", SysCommand::include},
    {"INCLUDE", SysCommand::include},
    {"forceload", SysCommand::forceload},
    {"FORCELOAD", SysCommand::forceload},
    {"rootdev", SysCommand::rootdev},
    {"ROOTDEV", SysCommand::rootdev},
    {"rootfs", SysCommand::rootfs},
    {"ROOTFS", SysCommand::rootfs},
    {"swapdev", SysCommand::swapdev},
    {"SWAPDEV", SysCommand::swapdev},
    {"swapfs", SysCommand::swapfs},
    {"SWAPFS", SysCommand::swapfs},
    {"moddir", SysCommand::moddir},
    {"MODDIR", SysCommand::moddir},
    {"set", SysCommand::set},
    {"SET", SysCommand::set},
    {"set32", SysCommand::set32},
    {"SET32", SysCommand::set32},
    {"set64", SysCommand::set64},
    {"SET64", SysCommand::set64},
};

SysCommand command_named(const char* name) {
  for (const auto& command : modcmd) {
    if (strings_equal(name, command.mc_cmdname)) return command.mc_type;
  }
  return SysCommand::unknown;
}

SysOp operator_of(Token token) {
  switch (token) {
    case Token::EQUALS: return SysOp::assign;
    case Token::AMPERSAND: return SysOp::bit_and;
    case Token::BIT_OR: return SysOp::bit_or;
    default: return SysOp::none;
  }
}

// The size is the length plus the NUL, and vmem_free must be given the same size if the copy is
// returned.
char* keep_string(const char* text) {
  return strcpy(static_cast<char*>(vmem_alloc(mod_sysfile_arena, strlen(text) + 1, AllocFlags::sleep)), text);
}

// The entry passed in must have a null sys_next, as the designated initializers below leave it,
// because its copy becomes the end of the list.
void keep_entry(const sysparam& entry) {
  auto* kept = static_cast<sysparam*>(vmem_alloc(mod_sysfile_arena, sizeof entry, AllocFlags::sleep));
  *kept = entry;
  (sysparam_tl != nullptr ? sysparam_tl->sys_next : sysparam_hd) = kept;
  sysparam_tl = kept;
}

// What a backslash and this character stand for; 0 if they are no escape.
char escaped(char c) { return c == 'b' ? '\b' : c == 'n' ? '\n' : c == 't' ? '\t' : '\0'; }

// Handlers answer true when their line was dealt with and false after a complaint, upon which the
// rest of the line is skipped. Reading into token_ overwrites it, so the command's name is saved
// in command_ for later messages.
class SystemFileReader {
 public:
  explicit SystemFileReader(ConfigFile& file) : file_{file} {}

  void read() {
    for (bool at_start = true;; at_start = file_.line_ended()) {
      const Token token = file_.next(token_);
      if (token == Token::EOF) return;
      // After a handled command the next token is normally the line's end. In "rootfs:ufs extra"
      // it is the name extra instead, which is no longer at the start and is reported as
      // extraneous.
      if (token == Token::NEWLINE || (token == Token::NAME && at_start && do_sysfile_cmd())) continue;

      // A comment that opens a line is dropped in silence; one that follows a command brings a
      // warning and is dropped as well.
      if (token == Token::STAR || token == Token::POUND) {
        if (!at_start) file_.complain("line comment ignored");
      } else if (token != Token::NAME) {
        file_.complain("Unexpected token '%s'", token_);
      } else if (!at_start) {
        file_.complain("extraneous input ignored starting at '%s'", token_);
      }
      // A command that failed also ends up here, without a second message.
      file_.skip_line();
    }
  }

 private:
  // False once an error has been reported.
  bool do_sysfile_cmd() {
    strcpy(command_, token_);
    value_.clear();
    switch (const SysCommand type = command_named(command_)) {
      case SysCommand::unknown: return file_.reject("unknown command '%s'", command_);
      case SysCommand::set:
      case SysCommand::set32:
      // A set64 line is parsed to its end, so its errors are still reported, but no entry comes of
      // it. A set32 line counts as a plain set.
      case SysCommand::set64: return setting(type != SysCommand::set64);
      case SysCommand::rootdev:
      case SysCommand::swapdev: return colon(file_.next(token_)) && device_path() && keep_value(type);
      case SysCommand::moddir: return colon(file_.next(token_)) && directories() && keep_value(type);
      default: return name() && keep_value(type);
    }
  }

  bool colon(Token token) {
    return token == Token::COLON || file_.reject("A colon (:) must follow the '%s' command", command_);
  }

  bool keep_value(SysCommand type) {
    // One check at the end is enough, because the builder drops what does not fit and remembers
    // that it did.
    if (value_.overflowed()) return file_.reject("value too long");
    // An include line is accepted but leaves no entry.
    if (type != SysCommand::include) keep_entry({.sys_type = type, .sys_ptr = keep_string(value_.text())});
    return true;
  }

  // Takes characters as they stand, up to white space or `stop`.
  void add_raw(int stop = KOBJ_EOF) {
    int c = kobj_getc(file_.get());
    for (; c != KOBJ_EOF && c != stop && !is_blank(c) && !ends_line(c); c = kobj_getc(file_.get())) value_.add(c);
    // The character that ended the loop goes back, for the lexer must still see it: a newline
    // drives the line count, and a colon separates directories.
    kobj_ungetc(file_.get(), c);
  }

  bool device_path() {
    // The path is read by characters, so that a colon inside it, as in /sd@0,0:a, stays part of
    // it. Leading blanks must go first, or add_raw would stop at once with nothing gathered.
    int c = kobj_getc(file_.get());
    while (is_blank(c)) c = kobj_getc(file_.get());
    kobj_ungetc(file_.get(), c);
    add_raw();
    return value_.length() != 0 || file_.reject("value expected");
  }

  bool directories() {
    // Colons and blanks both separate directories, and the result is joined by single colons: "/a
    // /b:/c" becomes /a:/b:/c. The lexer supplies the start of each directory and add_raw the
    // rest.
    for (Token token = file_.next(token_); !ends_line(token); token = file_.next(token_)) {
      if (token == Token::COLON || token == Token::WHITE_SPACE) continue;
      if (value_.length() != 0) value_.add(':');
      value_.add(token_);
      add_raw(':');
    }
    // The line's end has already been read here. skip_line sees that and leaves the following line
    // alone.
    return value_.length() != 0 || file_.reject("value expected");
  }

  // Here a missing colon is forgiven.
  bool name() {
    Token token = file_.next(token_);
    // A false answer has printed the complaint, and means that the token in hand is already the
    // name.
    if (colon(token)) token = file_.next(token_);
    if (token != Token::NAME) return file_.reject("value expected");
    value_.add(token_);
    add_raw();
    return true;
  }

  // [module:]variable, an operator, and a number or a string.
  bool setting(bool applies_here) {
    char module_name[TOKEN_MAX] = "";
    char variable[TOKEN_MAX];
    if (file_.next(variable) != Token::NAME) return file_.reject("value expected");
    Token token = file_.next(token_);
    if (token == Token::COLON) {
      // Only the colon shows that the first name was a module: "set ufs:x = 5" gives module ufs
      // and variable x. An empty module_name stands for the kernel.
      strcpy(module_name, variable);
      if (file_.next(variable) != Token::NAME) return file_.reject("value expected");
      token = file_.next(token_);
    }

    sysparam entry{.sys_type = SysCommand::set, .sys_op = operator_of(token)};
    if (entry.sys_op == SysOp::none) return file_.reject("unsupported operator %s", ends_line(token) ? "" : token_);
    const Token value = file_.next(token_);
    if (!setting_value(value, &entry)) return false;
    if (!applies_here) {
      auto* copy = reinterpret_cast<char*>(entry.sys_info);
      // kobj_get_string has already put the text in the arena. No entry will hold its address, so
      // it is given back.
      if (value == Token::STRING) kobj_free_string(copy, strlen(copy) + 1);
      return true;
    }
    entry.sys_modnam = module_name[0] != '\0' ? keep_string(module_name) : nullptr;
    entry.sys_ptr = keep_string(variable);
    keep_entry(entry);
    return true;
  }

  // A value that is neither a number nor a string counts as 0, but one that the lexer could not make out is refused.
  bool setting_value(Token token, sysparam* entry) {
    if (is_broken_string(token, token_)) return false;
    if (token == Token::unexpected) return file_.reject("value expected");
    if (is_number(token)) return kobj_getvalue(token_, &entry->sys_info) || file_.reject("invalid number '%s'", token_);
    if (token != Token::STRING) return true;
    // The value of a string is the address of its copy, on which AND and OR would make no sense.
    if (entry->sys_op != SysOp::assign) return file_.reject("illegal operator '%s' used on a string", token_);
    kobj_get_string(&entry->sys_info, token_);
    return true;
  }

  ConfigFile& file_;
  char token_[TOKEN_MAX];
  char command_[TOKEN_MAX];
  // Holds only the value in hand, since keep_string copies what must last into the arena. It has
  // to be declared before value_, whose initializer uses its address.
  KmemBuffer<char> value_buffer_{MAXPATHLEN};
  TextBuilder value_{value_buffer_.get(), MAXPATHLEN};
};

bool can_open(const char* path) {
  kobj_file* file = kobj_open(path);
  if (file != nullptr) kobj_close(file);
  return file != nullptr;
}

// An empty answer accepts the name in brackets. If the current file cannot be opened, that name is
// /dev/null, and systemfile stays null so that no file is read.
void mod_askparams() {
  // Static because systemfile may point here after the return.
  static char answer[ANSWER_SIZE];
  if (!can_open(systemfile)) systemfile = nullptr;
  for (;;) {
    printf("Name of system file [%s]:  ", systemfile != nullptr ? systemfile : NO_FILE);
    console_gets(answer, sizeof answer);
    if (answer[0] == '\0') return;
    const bool none = strings_equal(answer, NO_FILE);
    if (none || can_open(answer)) {
      systemfile = none ? nullptr : answer;
      return;
    }
    printf("can't find file %s\n", answer);
  }
}

}  // namespace

void kobj_get_string(uint64_t* value, const char* text) {
  char buffer[TOKEN_MAX];
  TextBuilder translated{buffer, sizeof buffer};
  // The pair \t becomes one tab, while \q keeps both characters. The text never grows, so a token
  // of TOKEN_MAX fits the buffer.
  for (; *text != '\0'; text++) translated.add(*text == '\\' && escaped(text[1]) != '\0' ? escaped(*++text) : *text);
  *value = reinterpret_cast<uintptr_t>(keep_string(translated.text()));
}

void kobj_free_string(char* copy, size_t size) { vmem_free(mod_sysfile_arena, copy, size); }

void mod_read_system_file(bool ask) {
  mod_sysfile_arena = vmem_create("mod_sysfile", nullptr, 0, ARENA_QUANTUM, segkmem_alloc, segkmem_free, heap_arena, 0,
                                  AllocFlags::sleep);
  if (ask) mod_askparams();
  if (systemfile != nullptr) {
    if (ConfigFile file{kobj_open_file(systemfile)}) {
      SystemFileReader{file}.read();
    } else {
      // A missing file is not fatal: the steps below still run.
      cmn_err(Severity::warning, "cannot open system file: %s", systemfile);
    }
  }
  param_preset();
  // The null argument limits this to entries that name no module; the others need a call that
  // passes their modctl.
  mod_sysctl(SysPass::kernel_variables, nullptr);
  if (!ask) setparams();
}
