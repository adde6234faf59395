// What the core asks of a socket module. Kivra has none, so no vnode is ever a socket and these are never reached.
#pragma once

#include <abi/stropts.h>
#include <abi/uio.h>
#include <fs/file_flags.h>

struct file;
struct vnode;

enum class SocketFamily : int16_t { internet = 2, internet6 = 26, network_cache = 28 };
enum class SocketType : int16_t { stream = 2 };

enum class SocketState : uint32_t { none = 0, connected = 0x1, cannot_send = 0x8, bound = 0x20 };
KIVRA_FLAG_SET(SocketState);

// The start of a socket's v_data.
struct sonode {
  SocketFamily so_family;
  SocketType so_type;
  SocketState so_state;
};

extern "C" {

FileFlags sock_getfasync(vnode* vp);
int sock_setfasync(vnode* vp, FileFlags flags);

int sock_getmsg(vnode* vp, strbuf* control, strbuf* data, uint8_t* band, TransferFlags* flags, FileFlags mode,
                int* more);
int sock_putmsg(vnode* vp, strbuf* control, strbuf* data, uint8_t band, TransferFlags flags, FileFlags mode);

// Each adds what it has sent to *total.
int sosendfile(file* target, file* source, const sendfilevec* piece, ssize_t* total);
int sosendfile64(file* target, file* source, const ksendfilevec64* piece, ssize_t* total);
int nca_sendfilev(file* target, const sendfilevec* pieces, int count, ssize_t* total);
}
