// What STREAMS asks of modules that Kivra does not have: auditing, and the administrative driver.
#include <kplt/absent/audit.h>
#include <streams/autopush.h>

void audit_stropen(vnode*, dev_t*, FileFlags, cred*) {}
void audit_strclose(vnode*, FileFlags, cred*) {}
void audit_strioctl(vnode*, int, intptr_t, FileFlags, IoctlFlags, cred*, int*) {}
void audit_strputmsg(vnode*, strbuf*, strbuf*, uint8_t, TransferFlags, FileFlags) {}
void audit_fdsend(int, file*, stdata*) {}
void audit_fdrecv(int, file*) {}

void ap_free(autopush_t* ap) { ap->ap_flags = 0; }
