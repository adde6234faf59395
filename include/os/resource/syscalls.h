// The system calls on resource controls, resource limits and tasks.
#pragma once

#include <abi/resource.h>
#include <os/user_ptr.h>

extern "C" {

int rctlsys(RctlCall call, UserPtr<char> name, UserPtr<rctl_opaque_t> old_block, UserPtr<rctl_opaque_t> new_block,
            size_t size, uint32_t action);
// A 32-bit limit cannot express 2^32 bytes (4 GiB) or more; the 64-bit pair below has room for
// such values.
int getrlimit32(int resource, UserPtr<rlimit32> limits);
int setrlimit32(int resource, UserPtr<rlimit32> limits);
int getrlimit64(int resource, UserPtr<rlimit64> limits);
int setrlimit64(int resource, UserPtr<rlimit64> limits);
// When setting the file size limit, arg counts 512-byte blocks, so 2048 means 1 MiB.
int ulimit(UlimitCommand command, int32_t arg);

int tasksys(TaskCall call, projid_t project, TaskOptions options, UserPtr<projid_t> buffer, size_t size);

}  // extern "C"
