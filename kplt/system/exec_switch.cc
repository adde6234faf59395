// The program loaders that this machine knows by their magic numbers, and room for those that modules bring.

#include <os/proc/exec.h>

namespace {

constexpr int SLOTS = 4;

krwlock_t locks[SLOTS];

}  // namespace

const int nexectype = SLOTS;
const char* execswnames[SLOTS] = {"elfexec"};
execsw_t execsw[SLOTS] = {
    {.exec_magic = ELFMAG, .exec_maglen = SELFMAG, .exec_lock = &locks[0]},
    {.exec_lock = &locks[1]},
    {.exec_lock = &locks[2]},
    {.exec_lock = &locks[3]},
};
