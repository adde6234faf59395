// Device ids, which name a piece of hardware wherever it is attached.
//
// The string form is "id1,HINT@TID[/MINOR]": a hint at the driver, a letter for the type, and the identity bytes as
// text (upper-case letter) or in hexadecimal. Ids and strings that these calls return are the caller's to free.
#pragma once

#include <devices/minor.h>

enum class DevidType : uint16_t { world_wide_name = 1, serial = 2, fabricated = 3, encapsulated = 4, drive_serial = 5 };

constexpr size_t DEVID_HINT_SIZE = 4;
constexpr size_t DEVID_MAX_IDENTITY = 0xffff;

// The identity bytes follow this header.
struct impl_devid {
  uint8_t did_magic_hi, did_magic_lo;
  uint8_t did_rev_hi, did_rev_lo;
  uint8_t did_type_hi, did_type_lo;
  uint8_t did_len_hi, did_len_lo;
  char did_driver[DEVID_HINT_SIZE];  // the end of the binding name, padded with NULs
  uint8_t did_id[];
};
static_assert(sizeof(impl_devid) == 12 && offsetof(impl_devid, did_driver) == 8);
using ddi_devid_t = impl_devid*;

// In place of a minor name, for ddi_lyr_devid_to_devlist.
constexpr const char* ALL_MINORS = nullptr;
static const char* const ALL_CHARACTER_MINORS = reinterpret_cast<const char*>(1);
static const char* const ALL_BLOCK_MINORS = reinterpret_cast<const char*>(2);

extern "C" {

int ddi_devid_valid(const impl_devid* id);      // DEV_OK or DEV_FAILED; reads only the header
size_t ddi_devid_sizeof(const impl_devid* id);  // the header's size for a null id
int ddi_devid_compare(const impl_devid* a, const impl_devid* b);
void ddi_devid_free(ddi_devid_t id);

char* ddi_devid_str_encode(const impl_devid* id, const char* minor_name);
int ddi_devid_str_decode(const char* text, ddi_devid_t* idp, char** minor_name);  // either result may be unwanted
int ddi_devid_str_compare(const char* a, const char* b);
void ddi_devid_str_free(char* text);  // also for a minor name

int ddi_devid_init(dev_info_t* dip, DevidType type, size_t length, const void* identity, ddi_devid_t* idp);
int ddi_devid_register(dev_info_t* dip, ddi_devid_t id);
void ddi_devid_unregister(dev_info_t* dip);
int ddi_devid_minor_register(dev_info_t* dip, const char* minor_name, ddi_devid_t id);
void ddi_devid_minor_unregister(dev_info_t* dip, const char* minor_name);

int ddi_lyr_get_devid(dev_t dev, ddi_devid_t* idp);
int ddi_lyr_get_minor_name(dev_t dev, SpecType spec_type, char** name);  // strlen + 1 bytes
int ddi_lyr_devid_to_devlist(const impl_devid* id, const char* minor_name, int* count, dev_t** list);
void ddi_lyr_free_devlist(dev_t* list, int count);

}  // extern "C"
