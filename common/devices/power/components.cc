// A node's components: read from its "pm-components" property, or made by an old-style driver.
//
// The property is a list of strings. "NAME=name" starts a component, and each "number=name" after it is one of its
// levels: at least two, ascending. The last is its normal power.
#include <kplt/time.h>

#include "private.h"

namespace {

// Turns a device's property strings into an array of components with levels, names and a normal
// power, or builds plain off/on components for a driver that asks for them while attaching.
// pm_premanage reads the property in two passes: count_components checks the strings before
// anything is allocated, then describe copies them. pm_create_components is the other way in, and
// pm_set_normal_power later supplies the level it leaves open. The current power is stored as an
// index into the level table, not as a level. e_pm_destroy_components undoes both kinds, telling
// them apart by the old_style flag.
constexpr char COMPONENTS_PROPERTY[] = "pm-components";
constexpr char HEADER[] = "NAME=";
constexpr size_t HEADER_LENGTH = sizeof(HEADER) - 1;
constexpr int MIN_LEVELS = 2;

// What every old-style component is like.
const char* bc_names[MIN_LEVELS] = {"off", "on"};
// Copies of this share the one bc_names array, which is why free_description must not free the
// names of an old-style component.
constexpr pm_comp_t bc_comp{.pmc_numlevels = MIN_LEVELS, .pmc_lnames = bc_names};

using Strings = std::span<char*>;

// A character that is no digit gives INT32_MAX, which is below no base, so the loop in pm_parsenum
// ends on it.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  const char lower = c | ('a' - 'A');
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : INT32_MAX;
}

// Decimal, or hexadecimal after "0x". Returns what follows it; null if there is no number, or it is too large.
const char* pm_parsenum(const char* text, int* value) {
  // A sign is refused here, so a parsed level is never negative.
  if (!is_digit(*text)) return nullptr;
  const bool hexadecimal = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const int base = hexadecimal ? 16 : 10;
  if (hexadecimal) text += 2;
  for (*value = 0; digit_value(*text) < base; text++) {
    // Tests before multiplying, so that the value cannot overflow. In decimal with the digit 8 the
    // limit is (2147483647 - 8) / 10 = 214748363, so "2147483648" is refused at its last digit;
    // with a 7 the limit is 214748364 and the number passes.
    if (*value > (INT32_MAX - digit_value(*text)) / base) return nullptr;
    *value = *value * base + digit_value(*text);
  }
  return text;
}

// Returns the level's name, or null.
const char* parse_level(const char* entry, int* value) {
  // "0x1f=Full" gives 31 and "Full". "3=" has no name and "3 =Full" has something before the
  // equals sign, so both are refused.
  const char* rest = pm_parsenum(entry, value);
  return rest != nullptr && rest[0] == '=' && rest[1] != '\0' ? rest + 1 : nullptr;
}

// Takes one component's entries, its header first, from the front of `rest`.
Strings take_component(Strings& rest) {
  // The first string is taken whatever it is. Each call therefore shortens a `rest` that is not
  // empty, and is_well_formed gets to see a string that is no header.
  size_t count = 1;
  while (count < rest.size() && is_digit(rest[count][0])) count++;
  return std::exchange(rest, rest.subspan(count)).first(count);
}

bool is_well_formed(Strings entries, Strings later) {
  const char* header = entries[0];
  if (strncmp(header, HEADER, HEADER_LENGTH) != 0 || header[HEADER_LENGTH] == '\0') return false;
  // Looking ahead is enough to find a repeated name, because an earlier component was compared
  // with this one when its own turn came.
  for (const char* other : later) {
    if (strings_equal(other, header)) return false;
  }

  int previous = -1;
  for (const char* entry : entries.subspan(1)) {
    int level;
    // Starting from -1 lets the first level be 0. The exchange compares with the old value while
    // storing the new one: for 0, 3, 3 the last test is 3 <= 3, and the component is refused.
    if (parse_level(entry, &level) == nullptr || level <= std::exchange(previous, level)) return false;
  }
  // The header is counted too, so two levels make three entries.
  return entries.size() > MIN_LEVELS;
}

// 0 for an ill-formed property.
int count_components(Strings rest) {
  int count = 0;
  for (; !rest.empty(); count++) {
    const Strings entries = take_component(rest);
    // One bad component spoils the whole property; none of it is used.
    if (!is_well_formed(entries, rest)) return 0;
  }
  return count;
}

void allocate_levels(pm_comp_t& description, int count) {
  description.pmc_numlevels = count;
  description.pmc_lvals = kmem_new_array<int>(count);
  description.pmc_thresh = kmem_new_array<int>(count);
  // Until a threshold is set, no level has one that can run out.
  for (int i = 0; i < count; i++) description.pmc_thresh[i] = NEVER;
}

void describe(pm_component_t& component, Strings entries) {
  pm_comp_t& description = component.pmc_comp;
  const Strings levels = entries.subspan(1);
  description.pmc_name = string_dup(entries[0] + HEADER_LENGTH);
  description.pmc_name_sz = strlen(description.pmc_name) + 1;
  allocate_levels(description, levels.size());

  description.pmc_lnames = kmem_new_array<const char*>(levels.size());
  for (size_t i = 0; i < levels.size(); i++) {
    // These names still point into the property's strings, which pm_autoconfig frees when it
    // returns. They are measured here and copied below.
    description.pmc_lnames[i] = parse_level(levels[i], &description.pmc_lvals[i]);
    description.pmc_lnames_sz += strlen(description.pmc_lnames[i]) + 1;
  }
  // All names share one buffer. "0=Off" and "1=On" need 4 + 3 = 7 bytes, and "On" begins at offset
  // 4. free_description needs the same size again.
  char* room = description.pmc_lname_buf = kmem_new_array<char>(description.pmc_lnames_sz);
  for (const char*& name : std::span{description.pmc_lnames, levels.size()}) {
    name = strcpy(room, name);
    room += strlen(name) + 1;
  }
  // Levels ascend, so the last is also the highest.
  component.pmc_norm_pwr = description.pmc_lvals[levels.size() - 1];
}

void report_ill_formed(const dev_info_t* dip, Strings entries) {
  cmn_err(Severity::plain, "!pm: %s property ", COMPONENTS_PROPERTY);
  for (char*& entry : entries) cmn_err(Severity::plain, &entry == &entries.back() ? "!'%s'" : "!'%s', ", entry);
  cmn_err(Severity::plain, "! for %s@%s is ill-formed.\n", ddi_node_name(dip), address_of(dip));
}

// They start out idle, at unknown levels.
void e_pm_create_components(dev_info_t* dip, int count) {
  auto* components = kmem_new_array<pm_component_t>(count);
  for (pm_component_t& component : std::span{components, static_cast<size_t>(count)}) {
    component.pmc_timestamp = gethrestime_sec();
    component.pmc_cur_pwr = UNKNOWN_INDEX;
  }
  // An unknown level counts as not the lowest. e_pm_destroy_components takes the same view when it
  // subtracts, so the total stays balanced.
  adjust_not_lowest(count);

  // The array is filled in before the lock is taken. Pointer, size and count then change together
  // for those who hold the lock, such as pm_get_timestamps.
  MutexGuard guard{dip->devi_pm_busy_lock};
  dip->devi_pm_components = components;
  dip->devi_pm_comp_size = count * sizeof(pm_component_t);
  dip->devi_pm_num_components = count;
  dip->devi_pm_flags |= PmFlags::has_components;
}

void e_pm_default_components(dev_info_t* dip) {
  for (pm_component_t& component : components_of(dip)) {
    component.pmc_comp = bc_comp;
    // The copied description has no level arrays of its own. Each component needs them, since its
    // normal power is set separately.
    allocate_levels(component.pmc_comp, bc_comp.pmc_numlevels);
  }
}

// An old-style component is off or at its normal power, and starts at that.
void e_pm_default_levels(dev_info_t* dip, pm_component_t& component, int normal) {
  // The level goes into the table first, so that it can be found there when it becomes the current
  // one.
  component.pmc_norm_pwr = component.pmc_comp.pmc_lvals[1] = normal;
  e_pm_set_cur_pwr(dip, &component, normal);
}

// The two failures are kept apart because an absent property still leaves room for components made
// by the driver, while an ill-formed one settles the matter.
enum class Parsed { components, absent, ill_formed };

Parsed pm_autoconfig(dev_info_t* dip) {
  char** strings;
  uint32_t count;
  if (ddi_prop_lookup_string_array(ANY_DEVICE, dip, PropFlags::this_node, COMPONENTS_PROPERTY, &strings, &count) !=
      PropResult::ok) {
    return Parsed::absent;
  }
  const ScopeExit free_property{[=] { ddi_prop_free(strings); }};

  Strings rest{strings, count};
  // The span is passed by value, so `rest` still covers every string for the report or for the
  // second pass.
  const int components = count_components(rest);
  if (components == 0) {
    report_ill_formed(dip, rest);
    return Parsed::ill_formed;
  }
  e_pm_create_components(dip, components);
  for (pm_component_t& component : components_of(dip)) describe(component, take_component(rest));
  return Parsed::components;
}

// `description` must still have its original counts and sizes, as they are handed back to the
// allocator.
void free_description(const pm_comp_t& description, bool old_style) {
  kmem_delete_array(description.pmc_lvals, description.pmc_numlevels);
  kmem_delete_array(description.pmc_thresh, description.pmc_numlevels);
  if (old_style) return;
  string_free(description.pmc_name);
  kmem_delete_array(description.pmc_lnames, description.pmc_numlevels);
  kmem_delete_array(description.pmc_lname_buf, description.pmc_lnames_sz);
}

}  // namespace

// Returns whether the device has components. The outcome is remembered in the flags, so the
// property is not parsed again once it has been accepted or ruled out.
bool pm_premanage(dev_info_t* dip, PmStyle style) {
  ASSERT(mutex_owned(&dip->devi_pm_lock));
  if (has_flag(dip, PmFlags::has_components)) return true;
  if (has_flag(dip, PmFlags::no_components)) return false;

  const Parsed parsed = pm_autoconfig(dip);
  if (parsed == Parsed::components) {
    pm_set_device_threshold(dip, pm_system_idle_threshold, PmFlags::default_threshold);
  } else if (parsed == Parsed::ill_formed || style == PmStyle::property_only) {
    // With the property merely absent and another style, nothing is recorded: the driver may yet
    // create components, and a later call looks again.
    dip->devi_pm_flags |= PmFlags::no_components;
  }
  return parsed == Parsed::components;
}

void e_pm_destroy_components(dev_info_t* dip) {
  ASSERT(mutex_owned(&dip->devi_pm_lock));
  int not_lowest = 0;
  for (int component = 0; has_component(dip, component); component++) {
    count_component(dip, component, false);
    // Index 0 is the lowest level, so an unknown index counts here as well.
    not_lowest += dip->devi_pm_components[component].pmc_cur_pwr != 0;
    free_description(dip->devi_pm_components[component].pmc_comp, is_old_style(dip));
  }
  adjust_not_lowest(-not_lowest);

  MutexGuard guard{dip->devi_pm_busy_lock};
  if (dip->devi_pm_components != nullptr) kmem_free(dip->devi_pm_components, dip->devi_pm_comp_size);
  dip->devi_pm_components = nullptr;
  dip->devi_pm_comp_size = 0;
  dip->devi_pm_num_components = 0;
  dip->devi_pm_flags &= ~(PmFlags::has_components | PmFlags::no_components | PmFlags::old_style | PmFlags::suspended);
}

int pm_create_components(dev_info_t* dip, int count) {
  MutexGuard guard{dip->devi_pm_lock};
  // Components can be made just once, and during attach; a second call fails and leaves the first
  // set alone.
  if (count <= 0 || !has(dip->devi_state, DeviceState::attaching) || has_component(dip, 0)) return DEV_FAILED;
  e_pm_create_components(dip, count);
  dip->devi_pm_flags |= PmFlags::old_style;
  e_pm_default_components(dip);
  return DEV_OK;
}

void pm_set_normal_power(dev_info_t* dip, int component, int level) {
  if (!is_old_style(dip) || !has_component(dip, component) || level < 0) return;
  e_pm_default_levels(dip, dip->devi_pm_components[component], level);
  recount_component(dip, component);
}

int pm_cur_power(const pm_component_t* component) {
  // The index is read a single time, so that the value tested is the value used even if it changes
  // meanwhile.
  const int index = read_once(component->pmc_cur_pwr);
  return index == UNKNOWN_INDEX ? POWER_UNKNOWN : component->pmc_comp.pmc_lvals[index];
}

// The first match wins. An old-style component whose normal power is 0 has the levels 0 and 0, and
// gives index 0.
int power_val_to_index(const pm_component_t* component, int level) {
  for (int index = 0; index < component->pmc_comp.pmc_numlevels; index++) {
    if (component->pmc_comp.pmc_lvals[index] == level) return index;
  }
  return UNKNOWN_INDEX;
}

bool e_pm_valid_power(const pm_component_t* component, int level) {
  return power_val_to_index(component, level) != UNKNOWN_INDEX;
}

bool pm_valid_power(dev_info_t* dip, int component, int level) {
  return has_component(dip, component) && e_pm_valid_power(&dip->devi_pm_components[component], level);
}

int pm_get_normal_power(dev_info_t* dip, int component) {
  return has_component(dip, component) ? dip->devi_pm_components[component].pmc_norm_pwr : DEV_FAILED;
}

int pm_get_current_power(dev_info_t* dip, int component, int* level) {
  if (!has_component(dip, component)) return DEV_FAILED;
  *level = cur_power(dip, component);
  return DEV_OK;
}

int pm_get_norm_pwrs(dev_info_t* dip, int** levels, size_t* size) {
  if (!has_component(dip, 0)) {
    cmn_err(Severity::notice, "!pm: %s@%s has no components, can't get normal power values\n", ddi_binding_name(dip),
            address_of(dip));
    return DEV_FAILED;
  }
  // On success the caller owns the array and has to free it with the size in bytes returned beside
  // it. On failure neither output is written.
  KmemBuffer<int> normal{components_of(dip).size()};
  for (size_t i = 0; i < normal.count(); i++) normal[i] = components_of(dip)[i].pmc_norm_pwr;
  *size = normal.bytes();
  *levels = normal.release();
  return DEV_OK;
}

// `stamps` must have room for one entry per component.
void pm_get_timestamps(dev_info_t* dip, time_t* stamps) {
  MutexGuard guard{dip->devi_pm_busy_lock};
  for (const pm_component_t& component : components_of(dip)) *stamps++ = component.pmc_timestamp;
}
