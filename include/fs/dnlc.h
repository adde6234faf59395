// Two caches that file systems may use: the name cache, from a directory and a name to a vnode, which holds both
// vnodes; and the directory cache, which keeps all the names and free slots of one large directory. Neither ever
// sleeps for memory: they forget instead.
#pragma once

#include <fs/vnode.h>

struct dircache;

// Embedded, zeroed, in the file system's directory object.
struct dcanchor {
  dircache* dca_dircache;
  kmutex_t dca_lock;
};
using dcanchor_t = dcanchor;

enum class dcret_t {
  DOK = 0,
  DNOCACHE = 1,  // ask the file system
  DFOUND = 2,
  DNOENT = 3,  // the whole directory is cached, and it is not there
  DTOOBIG = 4,
  DNOMEM = 5,
};
using enum dcret_t;

extern "C" {
extern vnode_t negative_cache_vnode;  // entered for a name that is known to be absent
extern int ncsize;
extern uint32_t dnlc_nentries;

void dnlc_init();  // at start-up, after `v` is sized and statistics can be created

vnode_t* dnlc_lookup(vnode_t* directory, const char* name, cred* cr);  // held, or null
void dnlc_enter(vnode_t* directory, const char* name, vnode_t* vp, cred* cr);
void dnlc_update(vnode_t* directory, const char* name, vnode_t* vp, cred* cr);
void dnlc_remove(vnode_t* directory, const char* name);
void dnlc_purge();
void dnlc_purge_vp(vnode_t* vp);
int dnlc_purge_vfsp(vfs* vfsp, int limit);  // 0: no limit. Returns how many it removed
bool dnlc_fs_purge1(const vnodeops* ops);

dcret_t dnlc_dir_start(dcanchor_t* anchor, uint32_t expected_entries);
dcret_t dnlc_dir_add_entry(dcanchor_t* anchor, const char* name, uint64_t handle);
dcret_t dnlc_dir_add_space(dcanchor_t* anchor, uint32_t length, uint64_t handle);
void dnlc_dir_complete(dcanchor_t* anchor);
dcret_t dnlc_dir_lookup(dcanchor_t* anchor, const char* name, uint64_t* handle);
dcret_t dnlc_dir_update(dcanchor_t* anchor, const char* name, uint64_t handle);
dcret_t dnlc_dir_rem_entry(dcanchor_t* anchor, const char* name, uint64_t* handle);
dcret_t dnlc_dir_rem_space_by_len(dcanchor_t* anchor, uint32_t length, uint64_t* handle);
dcret_t dnlc_dir_rem_space_by_handle(dcanchor_t* anchor, uint64_t handle);
void dnlc_dir_purge(dcanchor_t* anchor);
void dnlc_dir_fini(dcanchor_t* anchor);
}
