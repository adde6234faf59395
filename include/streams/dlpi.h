// The replies that a data-link driver sends, laid out as the Data Link Provider Interface has them.
#pragma once

#include <streams/queue.h>

enum class LinkPrimitive : int32_t {
  bind_ack = 4,
  error_ack = 5,
  ok_ack = 6,
  unit_data_error = 9,
  physical_address_ack = 0x32,
};

// An address follows its record.

struct link_bind_ack {
  LinkPrimitive dl_primitive;
  int32_t dl_sap;
  uint32_t dl_addr_length;
  uint32_t dl_addr_offset;
  uint32_t dl_max_conind;
  uint32_t dl_xidtest_flg;
};

struct link_ok_ack {
  LinkPrimitive dl_primitive;
  uint32_t dl_correct_primitive;
};

struct link_error_ack {
  LinkPrimitive dl_primitive;
  uint32_t dl_error_primitive;
  uint32_t dl_errno;
  uint32_t dl_system_errno;
};

struct link_unit_data_error {
  LinkPrimitive dl_primitive;
  uint32_t dl_dest_addr_length;
  uint32_t dl_dest_addr_offset;
  uint32_t dl_system_errno;
  uint32_t dl_errno;
};

struct link_physical_address_ack {
  LinkPrimitive dl_primitive;
  uint32_t dl_addr_length;
  uint32_t dl_addr_offset;
};

static_assert(sizeof(link_bind_ack) == 24 && sizeof(link_ok_ack) == 8 && sizeof(link_error_ack) == 16);
static_assert(sizeof(link_unit_data_error) == 20 && sizeof(link_physical_address_ack) == 12);

extern "C" {

// Each consumes the request mp and answers on the write queue wq. The address may lie inside the request.
void dlbindack(queue_t* wq, mblk_t* mp, int32_t sap, const void* address, size_t length, uint32_t max_conind,
               uint32_t xidtest);
void dlokack(queue_t* wq, mblk_t* mp, uint32_t correct_primitive);
void dlerrorack(queue_t* wq, mblk_t* mp, uint32_t error_primitive, uint32_t link_error, uint32_t system_error);
void dluderrorind(queue_t* wq, mblk_t* mp, const void* address, size_t length, uint32_t link_error,
                  uint32_t system_error);
void dlphysaddrack(queue_t* wq, mblk_t* mp, const void* address, size_t length);

}  // extern "C"
