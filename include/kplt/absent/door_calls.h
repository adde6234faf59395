// Calls from the kernel through doors. Kivra has no doors of its own: each of these fails, or finds nothing, unless a
// module "sys/doorfs" has been loaded that defines them all.
#pragma once

#include <os/types.h>

struct _kthread;
struct vnode;
struct door_handle;
using door_handle_t = door_handle*;

enum class DoorFlags : uint32_t {
  none = 0,
  unreferenced_once = 0x1,  // its server is told when the last client has gone
  private_pool = 0x2,       // it has server threads of its own
  revoked = 0x8,
  unreferenced_often = 0x200,
};
KIVRA_FLAG_SET(DoorFlags);

// An upcall may change any member.
struct door_arg_t {
  char* data_ptr;
  size_t data_size;
  void* desc_ptr;  // descriptors to pass
  uint32_t desc_num;
  char* rbuf;  // for the reply
  size_t rsize;
};

extern "C" {

// 0 or an error number.
int door_ki_open(const char* path, door_handle_t* handle);
int door_ki_upcall(door_handle_t handle, door_arg_t* arguments);
void door_ki_rele(door_handle_t handle);

DoorFlags door_attributes(vnode* door);
_kthread* door_get_activation(vnode* door);  // an idle server thread, or null

}  // extern "C"
