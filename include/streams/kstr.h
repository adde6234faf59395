// Building and using streams from inside the kernel, with the calling thread's credentials.
#pragma once

#include <streams/head.h>

enum class AutopushOp : int { set = 0, get = 1, clear = 2 };

// As the minor number of kstr_autopush: all of them.
constexpr minor_t ALL_MINORS = static_cast<minor_t>(-1);
// As the descriptor of kstr_close: there is none.
constexpr int NO_DESCRIPTOR = -1;

extern "C" {

// Opens a character device, and with `fd` gives it a descriptor in the current process.
int kstr_open(major_t maj, minor_t min, vnode** vpp, int* fd);
int kstr_close(vnode* vp, int fd);

int kstr_ioctl(vnode* vp, int cmd, intptr_t arg);
int kstr_push(vnode* vp, const char* modname);
int kstr_pop(vnode* vp);
int kstr_plink(vnode* vp, int fd, int* mux_id);
int kstr_unplink(vnode* vp, int mux_id);

// Sends smp, if given, and then receives into *rmp, if given. When the time runs out *rmp is null.
int kstr_msg(vnode* vp, mblk_t* smp, mblk_t** rmp, const timespec* timeo);

// `modlist` ends with null. For `get` its entries point to room for the names, and there are AUTOPUSH_MAX + 1.
int kstr_autopush(AutopushOp op, major_t* maj, minor_t* min, minor_t* lastmin, uint32_t* anchor, char** modlist);

}  // extern "C"
