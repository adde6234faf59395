// What the rest of the system may ask of the FIFO file system, a module that these calls load on demand.
#pragma once

#include <os/types.h>

struct cred;
struct streamtab;
struct vnode;

extern "C" {

// The held vnode through which the named FIFO `vp` of another file system is read and written, or null when the
// module cannot be loaded. It takes its own hold on vp.
vnode* fifovp(vnode* vp, cred* cr);
const streamtab* fifo_getinfo();
// The stream of FIFO vp is about to be used for more than plain reads and writes.
void fifo_vfastoff(vnode* vp);

}  // extern "C"
