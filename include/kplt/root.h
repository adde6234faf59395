// The platform's choice of root file system.
#pragma once

struct vnode;

extern "C" {

// The root device's vnode. This machine's root lives in memory, so it stays null.
extern vnode* rootvp;

// Mounts the root on `rootvfs`, and enters it in the list. Returns 0 or an error number.
int rootconf();
}
