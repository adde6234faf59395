// Writing back every file system: on request, and for the last time at shutdown or in a panic.
#include <fs/buf.h>
#include <fs/vfs.h>
#include <kplt/absent/rce.h>
#include <kplt/page.h>
#include <kplt/time.h>
#include <modules/modctl.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/time/clock.h>

extern "C" {
int sync_retries = 20;  // passes without progress before the last sync gives up
}
int sync_timeout = 30;
volatile int sync_timeleft;

namespace {

// Keeps pushing while the counts go down, or for sync_retries seconds when they do not. True when all is written.
bool drain_writes() {
  int fewest_buffers = INT_MAX;
  pgcnt_t fewest_pages = UINT32_MAX;
  for (int retries = 0; retries < sync_retries;) {
    const int buffers = bio_busy(true);
    const pgcnt_t busy_pages = page_busy(true);
    vfs_syncprogress();
    if (buffers == 0 && busy_pages == 0) return true;

    if (buffers >= fewest_buffers && busy_pages >= fewest_pages) retries++;
    fewest_buffers = min(fewest_buffers, buffers);
    fewest_pages = min(fewest_pages, busy_pages);
    if (buffers != 0) printf(" [%d]", buffers);
    if (busy_pages != 0) printf(" %lu", static_cast<ulong_t>(busy_pages));
    delay(hz);
  }
  return false;
}

}  // namespace

void vfs_sync(SyncFlags flags) {
  if (rce_ops != nullptr) rce_ops->rce_flush(0);
  vfs_sync_types(flags, curcred());
}

void sync() { vfs_sync(SyncFlags::none); }

void vfs_syncprogress() {
  if (panicstr != nullptr) sync_timeleft = sync_timeout;
}

void vfs_syncall() {
  if (rootdir == nullptr && !modrootloaded) return;

  printf("syncing file systems...");
  vfs_syncprogress();
  sync();
  vfs_syncprogress();
  printf(drain_writes() ? " done\n" : " done (not all i/o completed)\n");
  sync_timeleft = 0;
  delay(hz);
}
