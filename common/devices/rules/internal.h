// What the rule store, the reservations and the module registry share.
#pragma once

#include "../framework.h"

struct dacf_rule {
  char* r_devspec_data;  // the text to match, and the key of its table
  char* r_module;
  char* r_opset;
  dacf_opid_t r_opid;
  uint32_t r_opts;
  uint32_t r_refs;  // its table's, and one for each reservation
  dacf_arg_t* r_args;
};

enum class DacfDebug : int { none = 0, trace = 0x1, failures = 0x2 };
KIVRA_FLAG_SET(DacfDebug);

inline constexpr char KERNEL_RULE_MODULE[] = "__kernel";

// Why an operation did not succeed.
constexpr int DACF_NO_MODULE = -1;
constexpr int DACF_NO_OPSET = -2;
constexpr int DACF_NO_OPERATION = -3;
constexpr int DACF_OPERATION_FAILED = -4;

extern "C" {

extern DacfDebug dacfdebug;
void dacf_registry_init();

// These are called with dacf_lock held. The last drops it while the operation runs.
dacf_rule_t* dacf_match(dacf_opid_t opid, dacf_devspec_t devspec, const char* data);
void dacf_rule_hold(dacf_rule_t* rule);
void dacf_rule_rele(dacf_rule_t* rule);
int dacf_op_invoke(dacf_rule_t* rule, ddi_minor_data* minor, int flags);

}  // extern "C"
