// The system calls that describe the system or the caller's use of it, and those that administer it.
#pragma once

#include <abi/system.h>
#include <os/proc/syscall.h>
#include <os/user_ptr.h>

struct cred;

extern "C" {

int systeminfo(InfoName name, UserPtr<char> buffer, int size);
int sysconfig(ConfigName name);
int uname(UserPtr<char> result);  // a utsname_t
int utssys32(UserPtr<char> buffer, uint32_t argument, UtsCommand command, UserPtr<f_user> users);
int getloadavg(UserPtr<int> result, int count);

int rusagesys(int code, UserPtr<rusage> result);
int profil(void* buffer, size_t size, uintptr_t offset, uint32_t scale);
int pcsample(void* buffer, int samples);

int uadmin(AdminCommand command, int function, uintptr_t argument);
// The same from inside the kernel: returns an error number.
int kadmin(AdminCommand command, int function, const char* argument, cred* cr);
syscall_vector_t auditsys;
int cladm(ClusterFacility facility, int command, uintptr_t argument);
}
