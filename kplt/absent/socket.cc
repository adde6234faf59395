// The answers of a system without sockets.
#include <kplt/absent/socket.h>

// The flag query answers with an empty set; the other calls fail with ENOSYS as their return
// value, without touching their arguments.
FileFlags sock_getfasync(vnode*) { return FileFlags::none; }
int sock_setfasync(vnode*, FileFlags) { return ENOSYS; }

int sock_getmsg(vnode*, strbuf*, strbuf*, uint8_t*, TransferFlags*, FileFlags, int*) { return ENOSYS; }
int sock_putmsg(vnode*, strbuf*, strbuf*, uint8_t, TransferFlags, FileFlags) { return ENOSYS; }

// Nothing is stored through the ssize_t pointer, so check the error before reading it.
int sosendfile(file*, file*, const sendfilevec*, ssize_t*) { return ENOSYS; }
int sosendfile64(file*, file*, const ksendfilevec64*, ssize_t*) { return ENOSYS; }
int nca_sendfilev(file*, const sendfilevec*, int, ssize_t*) { return ENOSYS; }
