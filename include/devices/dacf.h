// Device-configuration rules: operations of small modules, run for a minor node after its device is attached and
// before it is detached. The rules come from /etc/dacf.conf.
//
// dacf_lock guards the rules and every node's reservations. It is taken before a node's devi_lock, and is dropped
// while an operation runs.
#pragma once

#include <devices/minor.h>

enum class dacf_opid_t : int { DACF_OPID_ERROR = -1, DACF_OPID_END, DACF_OPID_POSTATTACH, DACF_OPID_PREDETACH };
using enum dacf_opid_t;

// What a rule's text is compared with.
enum class dacf_devspec_t : int {
  DACF_DS_ERROR = -1,
  DACF_DS_MIN_NT = 1,  // the minor node's node type
  DACF_DS_DRV_MNAME,   // "driver:minor"
  DACF_DS_DEV_PATH,    // the node's path
};
using enum dacf_devspec_t;

struct dacf_arg {
  char* arg_name;
  char* arg_val;
  dacf_arg* arg_next;
};
using dacf_arg_t = dacf_arg;

struct dacf_rule;
using dacf_rule_t = dacf_rule;

// What a module supplies. The operations end with DACF_OPID_END, the sets with a null name.
using DacfOperation = int(ddi_minor_data* minor, const dacf_arg_t* args, int flags);

struct dacf_op_t {
  dacf_opid_t op_id;
  DacfOperation* op_func;
};

struct dacf_opset_t {
  const char* opset_name;
  const dacf_op_t* opset_ops;
};

constexpr int DACF_REVISION = 1;

struct dacfsw {
  int dacf_rev;
  const dacf_opset_t* dacf_opsets;
};

extern "C" {

extern kmutex_t dacf_lock;

void dacf_init();  // from mod_setup; reads the rule file

// For the reader of the rule file, which holds dacf_lock around these two. A null module is the kernel itself.
void dacf_clear_rules();
int dacf_rule_insert(dacf_devspec_t devspec, const char* data, const char* module, const char* opset, dacf_opid_t opid,
                     uint32_t options, const dacf_arg_t* args);
dacf_devspec_t dacf_get_devspec(const char* name);
const char* dacf_devspec_to_str(dacf_devspec_t devspec);
dacf_opid_t dacf_get_op(const char* name);
const char* dacf_opid_to_str(dacf_opid_t opid);
int dacf_getopt(const char* name, uint32_t* options);
int dacf_arg_insert(dacf_arg_t** list, const char* name, const char* value);  // -1 for a name already there
void dacf_arglist_delete(dacf_arg_t** list);
void dacf_trace(const char* format, ...);  // prints, after "dacf debug: ", if dacfdebug asks for it

// For the module framework: 0, EINVAL or EBUSY.
int dacf_module_register(const char* name, const dacfsw* sw);
int dacf_module_unregister(const char* name);

// For the operations.
const char* dacf_minor_name(const ddi_minor_data* minor);
minor_t dacf_minor_number(const ddi_minor_data* minor);
const char* dacf_driver_name(const ddi_minor_data* minor);
dev_info_t* dacf_devinfo_node(const ddi_minor_data* minor);
const char* dacf_get_arg(const dacf_arg_t* args, const char* name);
void dacf_store_info(ddi_minor_data* minor, void* data);  // null forgets it
void* dacf_retrieve_info(ddi_minor_data* minor);

}  // extern "C"
