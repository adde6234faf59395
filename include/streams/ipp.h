// Packet policy: loadable modules (classifiers, meters, markers) offer actions, a client joins instances of them into a
// graph, and packets are passed through it until an action says to continue, defer or drop.
//
// Nothing here sleeps for memory. Results are 0 or an error number; what is returned through a pointer is the caller's
// to free.
#pragma once

#include <kplt/kstat.h>
#include <os/types.h>

struct ipp_packet;
struct msgb;
struct nvlist;

using ipp_mod_id_t = int;
using ipp_action_id_t = int;
using ipp_packet_t = ipp_packet;

constexpr ipp_mod_id_t IPP_NO_MOD = -1;
constexpr ipp_action_id_t IPP_NO_ACTION = -1;
// Where a packet's way through a class ends.
constexpr ipp_action_id_t IPP_CONTINUE = -2;  // on to its next class, or back to the caller
constexpr ipp_action_id_t IPP_DEFER = -3;     // the action keeps it
constexpr ipp_action_id_t IPP_DROP = -4;

constexpr size_t IPP_NAME_SIZE = 256;

enum class IppFlags : uint32_t { none = 0 };
KIVRA_FLAG_SET(IppFlags);
// An action that loses its last reference is destroyed with the one that had it.
constexpr IppFlags IPP_DESTROY_REF{0x1};

using ipp_report_t = int (*)(nvlist* configuration, void* arg);

// All but the last are called one at a time for an action.
struct ipp_ops {
  int ippo_rev;
  int (*ippo_action_create)(ipp_action_id_t aid, nvlist** configuration, IppFlags flags);
  int (*ippo_action_modify)(ipp_action_id_t aid, nvlist** configuration, IppFlags flags);
  int (*ippo_action_destroy)(ipp_action_id_t aid, IppFlags flags);
  int (*ippo_action_info)(ipp_action_id_t aid, ipp_report_t report, void* arg, IppFlags flags);
  int (*ippo_action_invoke)(ipp_action_id_t aid, ipp_packet_t* packet);  // must call ipp_packet_next
};
using ipp_ops_t = ipp_ops;

using ipp_named_t = kstat_named_t;

struct ipp_stat {
  ipp_named_t* ipps_data;
};
using ipp_stat_t = ipp_stat;

enum class IppStatType : uint8_t { chars = 0x80, int32, uint32, int64, uint64 };

// Seen from the entry: an update routine is told `read` when somebody reads the statistics, and so stores into it.
enum class IppStatAccess : int { read = 0, write = 1 };
using ipp_stat_update_t = int (*)(ipp_stat_t* statistics, void* arg, IppStatAccess access);

extern "C" {

extern int ipp_max_mod, ipp_max_action;
extern int ipp_packet_classes, ipp_packet_logging, ipp_packet_log_entries;

void ipp_init();

// ---- Modules

int ipp_mod_register(const char* name, const ipp_ops_t* ops);
int ipp_mod_unregister(ipp_mod_id_t mid);
ipp_mod_id_t ipp_mod_find(const char* name);
ipp_mod_id_t ipp_mod_lookup(const char* name);  // loads the module if need be
int ipp_mod_name(ipp_mod_id_t mid, char** name);
int ipp_mod_list_actions(ipp_mod_id_t mid, ipp_action_id_t** actions, int* count);
int ipp_list_mods(ipp_mod_id_t** mods, int* count);

// ---- Actions

ipp_action_id_t ipp_action_lookup(const char* name);
int ipp_action_name(ipp_action_id_t aid, char** name);
int ipp_action_mod(ipp_action_id_t aid, ipp_mod_id_t* mid);

// The name and `aid` may be null.
int ipp_action_create(ipp_mod_id_t mid, const char* name, nvlist** configuration, IppFlags flags, ipp_action_id_t* aid);
int ipp_action_destroy(ipp_action_id_t aid, IppFlags flags);
int ipp_action_modify(ipp_action_id_t aid, nvlist** configuration, IppFlags flags);
int ipp_action_info(ipp_action_id_t aid, ipp_report_t report, void* arg, IppFlags flags);

// For modules. An action that is referenced cannot be destroyed.
void ipp_action_set_ptr(ipp_action_id_t aid, void* data);
void* ipp_action_get_ptr(ipp_action_id_t aid);
int ipp_action_ref(ipp_action_id_t aid, ipp_action_id_t referenced, IppFlags flags);
int ipp_action_unref(ipp_action_id_t aid, ipp_action_id_t referenced, IppFlags flags);

// ---- Packets, each used by one thread at a time

int ipp_packet_alloc(ipp_packet_t** packet, const char* class_name, ipp_action_id_t aid);
void ipp_packet_free(ipp_packet_t* packet);
int ipp_packet_add_class(ipp_packet_t* packet, const char* class_name, ipp_action_id_t aid);
// Leaves *packet null if it was deferred or dropped.
int ipp_packet_process(ipp_packet_t** packet);
int ipp_packet_next(ipp_packet_t* packet, ipp_action_id_t aid);
void ipp_packet_set_data(ipp_packet_t* packet, msgb* message);
msgb* ipp_packet_get_data(ipp_packet_t* packet);
void ipp_packet_set_private(ipp_packet_t* packet, void* data, void (*free)(void*));
void* ipp_packet_get_private(ipp_packet_t* packet);

// ---- An action's statistics

int ipp_stat_create(ipp_action_id_t aid, const char* name, int count, ipp_stat_update_t update, void* arg,
                    ipp_stat_t** statistics);
int ipp_stat_named_init(ipp_stat_t* statistics, const char* name, IppStatType type, ipp_named_t* entry);
void ipp_stat_install(ipp_stat_t* statistics);
void ipp_stat_destroy(ipp_stat_t* statistics);
// Copies the variable into the entry for IppStatAccess::read, and back for IppStatAccess::write.
int ipp_stat_named_op(ipp_named_t* entry, void* variable, IppStatAccess access);

}  // extern "C"
