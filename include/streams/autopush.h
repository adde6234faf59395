// Autopush: which modules a device gets when it is first opened. The administrative driver fills these tables and
// stropen reads them. sad_lock guards the chains and ap_cnt.
#pragma once

#include <abi/stropts.h>
#include <streams/queue.h>

struct autopush {
  autopush* ap_nextp;
  int ap_flags;  // the administrative driver's; 0 while the entry is free
  apcommon ap_common;
  uint16_t ap_list[AUTOPUSH_MAX];  // module-switch indexes, in the order of pushing
  int ap_cnt;                      // one for being configured, and one for each open that is using it
  apdata ap_data;
};
using autopush_t = struct autopush;

// An open instance of the administrative driver.
struct saddev {
  queue_t* sa_qp;
  caddr_t sa_addr;
  int sa_flags;
};
using saddev_t = struct saddev;

extern "C" {

extern kmutex_t sad_lock;
extern autopush_t** strpcache;  // chains, by major number & strpmask
extern int strpmask;
extern autopush_t* autopush;  // the pool of entries
extern int nautopush;
extern saddev_t* saddev;
extern int sadcnt;

// Called by space_init.
void sad_initspace();

// Returns an entry to the pool. sad_lock is held.
void ap_free(autopush_t* ap);

}  // extern "C"
