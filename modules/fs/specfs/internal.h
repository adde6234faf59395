// What the files of the special-device file system share.
//
// Locks, in order: stable_lock (the hash of snodes), an snode's s_lock, a vnode's v_lock. None is held while a driver
// runs.
#pragma once

#include <fs/specfs.h>

extern const vnodeops spec_vnodeops;

// A block device that does not tell its size ends where its driver says so.
constexpr u_offset_t UNKNOWN_SIZE = LARGE_OFFSET_MAX;

// snode.cc
VnodeRef make_front_vnode(dev_t dev, vtype_t type, vnode_t* realvp);
VnodeRef make_cloning_vnode(dev_t dev);
void forget_stream(const vnode_t* common);
void write_back_times(snode* sp);
u_offset_t device_size(snode* common);
dev_t spec_filesystem_device();
void spec_inactive(vnode_t* vp, cred* cr);

// open.cc
int spec_open(vnode_t** vpp, FileFlags mode, cred* cr);
int spec_close(vnode_t* vp, FileFlags mode, int count, offset_t offset, cred* cr);
void discard_if_unused(snode* common, cred* cr);
int spec_addmap(vnode_t* vp, offset_t, as*, caddr_t, size_t length, Prot, Prot, MapFlags, cred*);
int spec_delmap(vnode_t* vp, offset_t, as*, caddr_t, size_t length, Prot, Prot, MapFlags, cred* cr);

// block.cc: these work on the common vnode of a block device.
int block_transfer(vnode_t* vp, uio_t* uiop, uio_rw direction, FileFlags io);
int block_discard_cache(vnode_t* vp, cred* cr);
int spec_getpage(vnode_t* vp, u_offset_t offset, size_t length, Prot* prot, page** list, size_t list_bytes, seg* sp,
                 caddr_t address, seg_rw access, cred* cr);
int spec_putpage(vnode_t* vp, u_offset_t offset, size_t length, BufFlags flags, cred* cr);
int spec_pageio(vnode_t* vp, page* pages, u_offset_t offset, size_t length, BufFlags flags, cred* cr);
