// The device-configuration rules: one hash table for each operation and each way of naming a device.
#include <modules/bindings.h>
#include <os/lib/format.h>
#include <os/lib/modhash.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>

#include "internal.h"

// Keeps the configuration rules and answers which rule fits a device. dacf_rule_insert copies a
// rule into one of six hash tables, chosen by operation and by the way the device is named, and
// dacf_match looks a string up in the table chosen the same way. Small keyword tables turn the
// names used in rules into ids and back. Rules are reference counted under dacf_lock, so a
// reserved rule outlives the clearing of its table. dacf_init creates the tables, which must exist
// before a rule is inserted.
kmutex_t dacf_lock;
DacfDebug dacfdebug;

namespace {

template <typename Id>
struct Keyword {
  const char* name;
  Id id;
};
using dacf_opmap_t = Keyword<dacf_opid_t>;
using dacf_ds_t = Keyword<dacf_devspec_t>;

struct dacf_opt_t {
  const char* optname;
  uint32_t optmask;
};

constexpr dacf_opmap_t dacf_ops[] = {
    {"post-attach", DACF_OPID_POSTATTACH},
    {"pre-detach", DACF_OPID_PREDETACH},
};
constexpr dacf_ds_t dacf_devspecs[] = {
    {"minor-nodetype", DACF_DS_MIN_NT},
    {"driver-minorname", DACF_DS_DRV_MNAME},
    {"device-path", DACF_DS_DEV_PATH},
};
constexpr dacf_opt_t dacf_options[] = {{nullptr, 0}};  // the file's syntax has room for options, but none exists yet

constexpr size_t RULE_CHAINS = 8;
mod_hash_t *posta_mntype, *posta_mname, *posta_devname;
mod_hash_t *pred_mntype, *pred_mname, *pred_devname;
// Holds the addresses of the table variables, because the matrix is constant while the tables are
// created at start-up. Rows follow dacf_ops and columns follow dacf_devspecs, so a new keyword
// needs its place here too.
constexpr mod_hash_t** dacf_rule_matrix[count_of(dacf_ops)][count_of(dacf_devspecs)] = {
    {&posta_mntype, &posta_mname, &posta_devname},
    {&pred_mntype, &pred_mname, &pred_devname},
};

template <typename Id, size_t N>
Id id_of(const Keyword<Id> (&keywords)[N], const char* name, Id unknown) {
  for (const auto& keyword : keywords) {
    if (strings_equal(keyword.name, name)) return keyword.id;
  }
  return unknown;
}

template <typename Id, size_t N>
const char* name_of(const Keyword<Id> (&keywords)[N], Id id) {
  for (const auto& keyword : keywords) {
    if (keyword.id == id) return keyword.name;
  }
  return nullptr;
}

mod_hash_t* dacf_get_op_hash(dacf_opid_t opid, dacf_devspec_t devspec) {
  // Ids count from 1. An id of 0 wraps round to a huge index, and an operation id of 3 gives row 2
  // of a matrix with rows 0 and 1; both fail the range test and yield null.
  const size_t row = raw(opid) - 1;
  const size_t column = raw(devspec) - 1;
  return row < count_of(dacf_ops) && column < count_of(dacf_devspecs) ? *dacf_rule_matrix[row][column] : nullptr;
}

dacf_rule_t* dacf_rule_ctor(const char* data, const char* module, const char* opset, dacf_opid_t opid, uint32_t options,
                            const dacf_arg_t* args) {
  auto* rule = kmem_new<dacf_rule_t>();
  *rule = {string_dup(data), string_dup(module), string_dup(opset), opid, options, 1, nullptr};
  // Each argument goes to the head, so the rule's list is in reverse order. The result of
  // dacf_arg_insert is ignored: a repeated name keeps the value that came first.
  for (const dacf_arg_t& arg : chain<&dacf_arg::arg_next>(args)) {
    dacf_arg_insert(&rule->r_args, arg.arg_name, arg.arg_val);
  }
  return rule;
}

void dacf_rule_destroy(dacf_rule_t* rule) {
  string_free(rule->r_devspec_data);
  string_free(rule->r_module);
  string_free(rule->r_opset);
  dacf_arglist_delete(&rule->r_args);
  kmem_delete(rule);
}

// Gives up the table's reference when an entry is removed. The key is a string inside the rule and
// is freed with it, which is why the tables get a key destructor that does nothing.
void dacf_rule_val_dtor(mod_hash_val_t rule) { dacf_rule_rele(static_cast<dacf_rule_t*>(rule)); }

void create_rule_tables() {
  MutexGuard guard{dacf_lock};
  for (size_t row = 0; row < count_of(dacf_ops); row++) {
    for (size_t column = 0; column < count_of(dacf_devspecs); column++) {
      char name[sizeof "dacf hashmatrix [0][0]"];
      snprintf(name, sizeof name, "dacf hashmatrix [%d][%d]", row, column);
      *dacf_rule_matrix[row][column] =
          mod_hash_create_extended(name, RULE_CHAINS, mod_hash_null_keydtor, dacf_rule_val_dtor, mod_hash_bystr,
                                   nullptr, mod_hash_strkey_cmp, AllocFlags::sleep);
    }
  }
}

const char* or_question_marks(const char* name) { return name != nullptr ? name : "???"; }

}  // namespace

void dacf_init() {
  create_rule_tables();
  dacf_registry_init();
  read_dacf_binding_file(nullptr);
}

void dacf_trace(const char* format, ...) {
  if (!has(dacfdebug, DacfDebug::trace)) return;
  char text[256];
  va_list args;
  va_start(args, format);
  // A longer message is cut to 255 characters and its terminator.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  printf("dacf debug: %s", text);
}

dacf_devspec_t dacf_get_devspec(const char* name) { return id_of(dacf_devspecs, name, DACF_DS_ERROR); }
const char* dacf_devspec_to_str(dacf_devspec_t devspec) { return name_of(dacf_devspecs, devspec); }
dacf_opid_t dacf_get_op(const char* name) { return id_of(dacf_ops, name, DACF_OPID_ERROR); }
const char* dacf_opid_to_str(dacf_opid_t opid) { return name_of(dacf_ops, opid); }

int dacf_getopt(const char* name, uint32_t* options) {
  // The table holds just its end marker, so each name yields -1 and `options` stays unchanged.
  for (const dacf_opt_t* option = dacf_options; option->optname != nullptr; option++) {
    if (!strings_equal(option->optname, name)) continue;
    *options |= option->optmask;
    return 0;
  }
  return -1;
}

const char* dacf_get_arg(const dacf_arg_t* args, const char* name) {
  for (const dacf_arg_t& arg : chain<&dacf_arg::arg_next>(args)) {
    if (strings_equal(arg.arg_name, name)) return arg.arg_val;
  }
  return nullptr;
}

int dacf_arg_insert(dacf_arg_t** list, const char* name, const char* value) {
  if (dacf_get_arg(*list, name) != nullptr) return -1;
  auto* arg = kmem_new<dacf_arg_t>();
  *arg = {string_dup(name), string_dup(value), *list};
  *list = arg;
  return 0;
}

void dacf_arglist_delete(dacf_arg_t** list) {
  // The caller's pointer is cleared first, so a second call finds an empty list and does nothing.
  for (dacf_arg_t& arg : chain_removable<&dacf_arg::arg_next>(std::exchange(*list, nullptr))) {
    string_free(arg.arg_name);
    string_free(arg.arg_val);
    kmem_delete(&arg);
  }
}

// A plain increment, so dacf_lock has to be held.
void dacf_rule_hold(dacf_rule_t* rule) { rule->r_refs++; }

void dacf_rule_rele(dacf_rule_t* rule) {
  ASSERT(mutex_owned(&dacf_lock));
  // A rule with one reservation has a count of 2. dacf_clear_rules lowers it to 1 and the rule
  // lives on; dropping the reservation lowers it to 0 and destroys it.
  if (--rule->r_refs == 0) dacf_rule_destroy(rule);
}

int dacf_rule_insert(dacf_devspec_t devspec, const char* data, const char* module, const char* opset, dacf_opid_t opid,
                     uint32_t options, const dacf_arg_t* args) {
  const char* devspec_name = or_question_marks(dacf_devspec_to_str(devspec));
  const char* op_name = or_question_marks(dacf_opid_to_str(opid));
  dacf_trace("dacf_rule_insert called: %s=\"%s\", %s:%s, %s\n", devspec_name, data,
             module != nullptr ? module : "[kernel]", opset, op_name);
  mod_hash_t* table = dacf_get_op_hash(opid, devspec);
  if (table == nullptr) {
    cmn_err(Severity::warning, "!dacf dev-spec '%s' does not support op '%s'", devspec_name, op_name);
    return -1;
  }

  if (module == nullptr) module = KERNEL_RULE_MODULE;
  dacf_rule_t* rule = dacf_rule_ctor(data, module, opset, opid, options, args);
  if (mod_hash_insert(table, rule->r_devspec_data, rule) == 0) return 0;
  // The table did not take the rule, so its destructor will not run for it, and the constructor's
  // single reference is given up here. The rule is then gone, so the message uses the caller's
  // strings.
  dacf_rule_rele(rule);
  cmn_err(Severity::warning, "!dacf rule %s='%s' %s:%s %s duplicates another rule, ignored", devspec_name, data, module,
          opset, op_name);
  return -1;
}

void dacf_clear_rules() {
  for (auto& row : dacf_rule_matrix) {
    // Each removed entry passes through dacf_rule_rele, so the caller must hold dacf_lock.
    for (mod_hash_t** table : row) mod_hash_clear(*table);
  }
}

dacf_rule_t* dacf_match(dacf_opid_t opid, dacf_devspec_t devspec, const char* data) {
  mod_hash_t* table = dacf_get_op_hash(opid, devspec);
  // Adds no reference. A caller that keeps the rule after dropping dacf_lock must first call
  // dacf_rule_hold, as dacf_rsrv_make does.
  return table != nullptr && data != nullptr ? mod_hash_lookup<dacf_rule_t>(table, data) : nullptr;
}
