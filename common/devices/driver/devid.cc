// Device ids as values: their binary form, their string form, and the making of one.
#include <devices/devid.h>
#include <kplt/identity.h>
#include <os/guards.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/time/arith.h>

#include "../framework.h"

namespace {

constexpr uint8_t DEVID_REVISION = 1;
constexpr char NULL_DEVID[] = "id0";
constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr char TYPE_LETTERS[] = "wsfea";  // from type 1 on
constexpr size_t HINT_START = sizeof "id1," - 1;

// The identity of a device that has none of its own.
struct [[gnu::packed]] FabricatedIdentity {
  uint32_t host;
  int32_t seconds;
  int32_t microseconds;
  uint16_t generation;
};
// Packed, this is 4 + 4 + 4 + 2 = 14 bytes. Natural alignment would make it 16, and
// ddi_devid_init, which copies sizeof made bytes, would take the padding into the identity.
static_assert(sizeof(FabricatedIdentity) == 14);

kmutex_t devid_gen_mutex;
uint16_t devid_gen_number;

DevidType type_of(const impl_devid* id) { return DevidType(id->did_type_hi << 8 | id->did_type_lo); }
size_t length_of(const impl_devid* id) { return id->did_len_hi << 8 | id->did_len_lo; }
bool is_known(DevidType type) { return type >= DevidType::world_wide_name && type <= DevidType::drive_serial; }

// The memory is zeroed, so did_rev_hi, did_type_hi and the unused end of the hint need no store.
// The length is split over two bytes: 300 is kept as 1 and 44, and length_of joins them again.
ddi_devid_t new_devid(DevidType type, size_t length) {
  auto* id = static_cast<ddi_devid_t>(kmem_zalloc(sizeof(impl_devid) + length, AllocFlags::sleep));
  id->did_magic_hi = 'i';
  id->did_magic_lo = 'd';
  id->did_rev_lo = DEVID_REVISION;
  id->did_type_lo = raw(type);
  id->did_len_hi = length >> 8;
  id->did_len_lo = length;
  return id;
}

FabricatedIdentity fabricate() {
  const char* serial = hw_serial;
  timeval now;
  uniqtime32(&now);
  // The counter is read and advanced under the mutex, so calls that run at once get different
  // generations. It wraps to 0 after 65535.
  MutexGuard guard{devid_gen_mutex};
  return {static_cast<uint32_t>(stoi(&serial)), now.tv_sec, now.tv_usec, devid_gen_number++};
}

// ---- To a string

bool can_be_text(uint8_t byte) { return is_letter(byte) || is_digit(byte) || byte == '\0' || strchr("=+-. ", byte); }

bool has_text_form(const impl_devid* id) {
  if (type_of(id) == DevidType::world_wide_name || type_of(id) == DevidType::fabricated) return false;
  for (size_t i = 0; i < length_of(id); i++) {
    // An underscore or tilde forces the hex form, because read_identity would turn it into a space
    // or NUL. A slash does too, since ddi_devid_str_decode would take it for the start of the
    // minor name.
    if (!can_be_text(id->did_id[i])) return false;
  }
  return true;
}

char* write_identity(char* out, const impl_devid* id, bool as_text) {
  for (size_t i = 0; i < length_of(id); i++) {
    const uint8_t byte = id->did_id[i];
    if (as_text) {
      *out++ = byte == ' ' ? '_' : byte == '\0' ? '~' : byte;
    } else {
      *out++ = HEX_DIGITS[byte >> 4];
      *out++ = HEX_DIGITS[byte & 0xf];
    }
  }
  return out;
}

// ---- From a string

int hex_value(char digit) {
  // Only lower-case letters are found. The digit must not be NUL, which strchr would find at the
  // table's end, giving 16; parse counts only characters before `end`, where there is none.
  const char* found = strchr(HEX_DIGITS, digit);
  return found != nullptr ? found - HEX_DIGITS : -1;
}

bool read_identity(ddi_devid_t id, const char* in, bool as_text) {
  for (size_t i = 0; i < length_of(id); i++) {
    if (as_text) {
      id->did_id[i] = in[i] == '_' ? ' ' : in[i] == '~' ? '\0' : in[i];
      continue;
    }
    const int high = hex_value(in[2 * i]);
    const int low = hex_value(in[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    id->did_id[i] = high << 4 | low;
  }
  return true;
}

// `end` is where the minor name's slash, or the NUL, is.
ddi_devid_t parse(const char* text, const char* end) {
  const char* hint = text + HINT_START;
  const char* at = strchr(text, '@');
  // This refuses an @ inside the prefix, a hint too long for did_driver and a missing type letter.
  // An @ after the slash fails too, as end - at is then negative.
  if (at == nullptr || at < hint || at > hint + DEVID_HINT_SIZE || end - at < 2) return nullptr;
  if (text[2] != '0' + DEVID_REVISION) return nullptr;

  // The letter's case tells the form. In "id1,sd@SAB_1" the capital S means text; as a small s it
  // is at index 1 of TYPE_LETTERS, which gives type 2, and AB_1 becomes four bytes.
  const bool as_text = at[1] >= 'A' && at[1] <= 'Z';
  const char* letter = strchr(TYPE_LETTERS, as_text ? at[1] - 'A' + 'a' : at[1]);
  const size_t characters = end - (at + 2);
  const size_t length = as_text ? characters : characters / 2;
  if (letter == nullptr || (!as_text && characters % 2 != 0) || length > DEVID_MAX_IDENTITY) return nullptr;

  ddi_devid_t id = new_devid(DevidType(letter - TYPE_LETTERS + 1), length);
  memcpy(id->did_driver, hint, at - hint);
  if (read_identity(id, at + 2, as_text)) return id;
  ddi_devid_free(id);
  return nullptr;
}

}  // namespace

int ddi_devid_valid(const impl_devid* id) {
  const bool valid = id != nullptr && id->did_magic_hi == 'i' && id->did_magic_lo == 'd' && id->did_rev_hi == 0 &&
                     id->did_rev_lo == DEVID_REVISION && is_known(type_of(id));
  return valid ? DEV_OK : DEV_FAILED;
}

size_t ddi_devid_sizeof(const impl_devid* id) { return sizeof(impl_devid) + (id != nullptr ? length_of(id) : 0); }
// The size is worked out from the id's own length fields, so these must stay as new_devid set
// them.
void ddi_devid_free(ddi_devid_t id) { kmem_free(id, ddi_devid_sizeof(id)); }

// The lengths are compared before the identities, so neither id is read beyond its end.
int ddi_devid_compare(const impl_devid* a, const impl_devid* b) {
  const auto* left = reinterpret_cast<const int8_t*>(a);
  const auto* right = reinterpret_cast<const int8_t*>(b);
  for (size_t i = 0; i < ddi_devid_sizeof(a); i++) {
    // The subtraction is unsigned and wraps to a huge value before did_driver, so one comparison
    // covers both ends of the hint.
    const bool in_hint = i - offsetof(impl_devid, did_driver) < DEVID_HINT_SIZE;
    if (!in_hint && left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

void set_driver_hint(ddi_devid_t id, const dev_info_t* dip) {
  const char* name = ddi_binding_name(dip);
  const size_t length = strlen(name);
  // A long name keeps its end, and a short one is padded with NULs. A full hint has no terminator,
  // hence the longer, zeroed array in ddi_devid_str_encode.
  strncpy(id->did_driver, name + length - min(length, DEVID_HINT_SIZE), DEVID_HINT_SIZE);
}

int ddi_devid_init(dev_info_t* dip, DevidType type, size_t length, const void* identity, ddi_devid_t* idp) {
  FabricatedIdentity made;
  if (type == DevidType::fabricated) {
    if (length != 0 || identity != nullptr) return DEV_FAILED;
    made = fabricate();
    identity = &made;
    length = sizeof made;
  }
  if (!is_known(type) || length == 0 || length > DEVID_MAX_IDENTITY || identity == nullptr) return DEV_FAILED;

  *idp = new_devid(type, length);
  set_driver_hint(*idp, dip);
  memcpy((*idp)->did_id, identity, length);
  return DEV_OK;
}

char* ddi_devid_str_encode(const impl_devid* id, const char* minor_name) {
  if (id == nullptr) return string_dup(NULL_DEVID);
  if (ddi_devid_valid(id) != DEV_OK) return nullptr;

  const bool as_text = has_text_form(id);
  const char letter = TYPE_LETTERS[raw(type_of(id)) - 1];
  char hint[DEVID_HINT_SIZE + 1] = {};
  memcpy(hint, id->did_driver, DEVID_HINT_SIZE);
  char start[sizeof "id1,hint@t"];
  size_t size =
      snprintf(start, sizeof start, "id%d,%s@%c", id->did_rev_lo, hint, as_text ? letter - 'a' + 'A' : letter);
  // Type 2 with hint sd, identity "AB 1" and minor name "a" needs 8 for "id1,sd@S", 4 for the
  // text, 2 for "/a" and 1 for the NUL: 15.
  size += (as_text ? 1 : 2) * length_of(id) + (minor_name != nullptr ? 1 + strlen(minor_name) : 0) + 1;

  char* text = strcpy(kmem_new_array<char>(size), start);
  char* end = write_identity(text + strlen(start), id, as_text);
  if (minor_name != nullptr) sprintf(end, "/%s", minor_name);
  return text;
}

int ddi_devid_str_decode(const char* text, ddi_devid_t* idp, char** minor_name) {
  if (idp != nullptr) *idp = nullptr;
  if (minor_name != nullptr) *minor_name = nullptr;
  if (text == nullptr || strncmp(text, "id", 2) != 0) return DEV_FAILED;
  // Success here leaves *idp null, so a caller that needs an id must test the pointer as well, as
  // ddi_lyr_get_devid does.
  if (strings_equal(text, NULL_DEVID)) return DEV_OK;
  if (strlen(text) < sizeof "id1,@t0" - 1) return DEV_FAILED;

  const char* slash = strchr(text + HINT_START, '/');
  if (idp != nullptr) {
    *idp = parse(text, slash != nullptr ? slash : text + strlen(text));
    if (*idp == nullptr) return DEV_FAILED;
  }
  // The name is copied only once the id has been parsed, so a failed call leaves the caller
  // nothing to free.
  if (minor_name != nullptr && slash != nullptr) *minor_name = string_dup(slash + 1);
  return DEV_OK;
}

// The hint is skipped, so "id1,sd@SAB" and "id1,ssd@SAB" are equal. Everything from the @ on
// counts, including a minor name if there is one.
int ddi_devid_str_compare(const char* a, const char* b) {
  if (const int difference = strncmp(a, b, HINT_START)) return difference;
  const char* rest_a = strchr(a, '@');
  const char* rest_b = strchr(b, '@');
  if (rest_a != nullptr && rest_b != nullptr) return strcmp(rest_a, rest_b);
  return (rest_a != nullptr) - (rest_b != nullptr);
}

void ddi_devid_str_free(char* text) { string_free(text); }
