// The file of device-configuration rules. A rule is one line:
//
//   devspec="data" [module:]opset operation option[,option...] [argument="value" ...]
//
// where "-" stands for no options.
#include <devices/dacf.h>
#include <modules/bindings.h>

#include "framework.h"
#include "text.h"

const char* dacffile = "/etc/dacf.conf";

namespace {

// What was read last.
enum class After {
  nothing,
  devspec,
  equals,
  data,
  first_name,  // the module, if a colon follows; else the set of operations
  colon,
  opset,
  operation,
  option,
  comma,
  no_options,
  argument_name,
  argument_equals,
  argument_value,
};

struct Rule {
  After state;
  dacf_devspec_t devspec;
  dacf_opid_t operation;
  uint32_t options;
  dacf_arg_t* arguments;
  char data[TOKEN_MAX];
  char module_name[TOKEN_MAX];
  char opset[TOKEN_MAX];
  char argument_name[TOKEN_MAX];
};

class RuleFileReader {
 public:
  explicit RuleFileReader(ConfigFile& file) : file_{file} {}

  void read() {
    for (Token token = Token::NEWLINE; token != Token::EOF;) {
      token = file_.next(token_);
      if (ends_line(token)) end_rule();
      if (ends_line(token) || !take(token)) start_afresh();
    }
  }

 private:
  bool unexpected() { return file_.reject("'%s' unexpected", token_); }

  bool advance(After state) {
    rule_->state = state;
    return true;
  }

  bool keep(char* field, After state) {
    strcpy(field, token_);
    return advance(state);
  }

  void start_afresh() {
    dacf_arglist_delete(&rule_->arguments);
    bzero(rule_.get(), sizeof(Rule));
    file_.skip_line();
  }

  // False drops the line.
  bool take(Token token) {
    const After state = rule_->state;
    switch (token) {
      case Token::NAME: return take_name();
      case Token::STRING: return !is_broken_string(token, token_) && take_string();
      case Token::POUND: return state != After::nothing && file_.reject("'#' not allowed except at start of line");
      case Token::COMMA: return state == After::option ? advance(After::comma) : unexpected();
      case Token::COLON:
        if (state != After::first_name) return unexpected();
        strcpy(rule_->module_name, rule_->opset);
        return advance(After::colon);
      case Token::EQUALS:
        if (state == After::devspec) return advance(After::equals);
        if (state == After::argument_name) return advance(After::argument_equals);
        return file_.reject("'=' is illegal in the current context");
      default:
        if (is_number(token) && state == After::argument_equals) return take_argument_value();
        unexpected();
        return true;
    }
  }

  bool take_name() {
    switch (rule_->state) {
      case After::nothing:
        rule_->devspec = dacf_get_devspec(token_);
        if (rule_->devspec == DACF_DS_ERROR) return file_.reject("device specification '%s' unrecognized", token_);
        return advance(After::devspec);
      case After::data: return keep(rule_->opset, After::first_name);
      case After::colon: return keep(rule_->opset, After::opset);
      case After::first_name:
      case After::opset:
        rule_->operation = dacf_get_op(token_);
        if (rule_->operation == DACF_OPID_ERROR) return file_.reject("operation '%s' unrecognized", token_);
        return advance(After::operation);
      case After::operation: return strings_equal(token_, "-") ? advance(After::no_options) : take_option();
      case After::comma: return take_option();
      case After::option:
      case After::no_options:
      case After::argument_value: return keep(rule_->argument_name, After::argument_name);
      case After::argument_equals: return take_argument_value();
      default: return unexpected();
    }
  }

  bool take_string() {
    if (rule_->state == After::argument_equals) return take_argument_value();
    if (rule_->state != After::equals) return unexpected();
    return token_[0] != '\0' ? keep(rule_->data, After::data) : file_.reject("empty device specification not allowed");
  }

  bool take_option() {
    if (dacf_getopt(token_, &rule_->options) != 0) file_.complain("option '%s' unrecognized, ignoring", token_);
    return advance(After::option);
  }

  bool take_argument_value() {
    if (dacf_arg_insert(&rule_->arguments, rule_->argument_name, token_) != 0) {
      file_.complain("argument '%s' duplicates a previous argument, skipping", rule_->argument_name);
    }
    return advance(After::argument_value);
  }

  void end_rule() {
    const Rule& rule = *rule_;
    if (rule.state == After::nothing) return;
    if (rule.state != After::option && rule.state != After::no_options && rule.state != After::argument_value) {
      return file_.complain("rule is incomplete");
    }
    const char* module_name = rule.module_name[0] != '\0' ? rule.module_name : nullptr;
    if (dacf_rule_insert(rule.devspec, rule.data, module_name, rule.opset, rule.operation, rule.options,
                         rule.arguments) < 0) {
      file_.complain("failed to register rule");
    }
  }

  ConfigFile& file_;
  KmemBuffer<Rule> rule_ = KmemBuffer<Rule>::zeroed(1);
  char token_[TOKEN_MAX];
};

}  // namespace

int read_dacf_binding_file(const char* path) {
  if (path == nullptr) path = dacffile;
  ConfigFile file{kobj_open_file(path)};
  if (!file) return ENOENT;

  MutexGuard guard{dacf_lock};
  dacf_trace("clearing rules database\n");
  dacf_clear_rules();
  dacf_trace("parsing %s\n", path);
  RuleFileReader{file}.read();
  dacf_trace("done!\n");
  return 0;
}
