// The table of scheduling classes, and the dispatcher's interest in it.
#include <kplt/dispatch.h>
#include <os/sched/class.h>

namespace {

// Holds the scheduling classes in a fixed table where a class's position is its id. Slot 0 is
// filled from the start and the other nine begin free. Initialising a class gives it its id and
// checks its highest priority, and the default class is looked up by name into initcid.
constexpr int CLASS_SLOTS = 10;
constexpr sclass_t FREE_SLOT{"", nullptr, nullptr, nullptr, 0};

}  // namespace

const char sys_name[] = "SYS";

sclass_t sclass[CLASS_SLOTS] = {
    {sys_name, sys_init, &sys_classfuncs, reinterpret_cast<krwlock_t*>(CLASS_BUILT_IN), 0},
    FREE_SLOT,
    FREE_SLOT,
    FREE_SLOT,
    FREE_SLOT,
    FREE_SLOT,
    FREE_SLOT,
    FREE_SLOT,
    FREE_SLOT,
    FREE_SLOT,
};
int nclass = CLASS_SLOTS;
int loaded_classes = 1;
kmutex_t class_lock;

const char* defaultclass = TIMESHARE_CLASS_NAME;
id_t initcid;

void disp_add(sclass_t* slot) {
  // The slot must lie within sclass: the fourth entry, for example, gets id 3.
  const pri_t highest = slot->cl_init(slot - sclass, sizeof(pcparms_t::pc_clparms), &slot->cl_funcs);
  if (highest > HIGHEST_CLASS_PRIORITY) panic("scheduling class %s wants priority %d", slot->cl_name, highest);
}

void dispinit_classes() {
  if (getcid(defaultclass, &initcid) != 0) panic("cannot load the scheduling class %s", defaultclass);
}
