// Links: streams whose head queues have been lent to a multiplexing driver.
#pragma once

#include <streams/head.h>
#include <streams/ioctl.h>

struct file;

struct linkinfo {
  linkblk li_lblk;
  file* li_fpdown;  // the lower stream, with a reference of the link's own
  linkinfo* li_next;
  linkinfo* li_prev;
};
using linkinfo_t = linkinfo;

// Which links are meant: a normal one goes when its upper stream is closed, a persistent one stays.
enum class LinkFlags : uint32_t { normal = 0x1, persistent = 0x2, closing = 0x4 };
KIVRA_FLAG_SET(LinkFlags);

extern "C" {

extern kmutex_t muxifier;  // serialises all linking and unlinking

// cmd is I_LINK or I_PLINK; *rvalp gets the link's id.
int mlink(vnode* vp, int cmd, int fd, cred* crp, int* rvalp);
// Entered with muxifier held, which it releases.
int munlink(stdata_t* stp, linkinfo_t* linkp, LinkFlags flag, cred* crp, int* rvalp);
int munlinkall(stdata_t* stp, LinkFlags flag, cred* crp, int* rvalp);
// The link of stp with this id, or with an id of 0 any. muxifier is held.
linkinfo_t* findlinks(stdata_t* stp, int index, LinkFlags flag);
// The last queue of q's direction in its stream.
queue_t* getendq(queue_t* q);

}  // extern "C"
