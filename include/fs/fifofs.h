// What the rest of the system may ask of the FIFO file system, a module that these calls load on demand.
#pragma once

#include <os/types.h>

struct cred;
struct streamtab;
struct vnode;

// The most bytes that one write puts into a pipe without those of others coming between.
constexpr ssize_t PIPE_ATOMIC_MAX = 5120;

extern "C" {

// The held vnode through which the named FIFO `vp` of another file system is read and written, or null when the
// module cannot be loaded. It takes its own hold on vp.
vnode* fifovp(vnode* vp, cred* cr);
const streamtab* fifo_getinfo();
// The stream of FIFO vp is about to be used for more than plain reads and writes.
void fifo_vfastoff(vnode* vp);

// For modules that depend on it: the held, open ends of a new pipe.
void fifo_make_pipe(vnode* (&ends)[2], cred* cr);

}  // extern "C"
