// Replacing a process's image: the switch of program loaders, and the services they call back.
//
// A loader checks the file, calls exec_args, and maps the new image. Until exec_args has made the caller the only LWP a
// failure leaves the old image running; after that the loader must kill the process.
#pragma once

#include <abi/elf.h>
#include <abi/mman.h>
#include <kplt/rwlock.h>
#include <os/proc/proc.h>
#include <os/types.h>
#include <os/user_ptr.h>

struct vattr;

constexpr size_t EXEC_HEADER_SIZE = 8;  // a loader's magic number lies within this much of the file
constexpr size_t NCARGS = 0x100000;     // limit of the initial stack image

extern "C" {

// The arguments of the system call; all are user addresses.
struct execa {
  const char* fname;
  const char* const* argp;
  const char* const* envp;
};

// What the loader of a script hands to the loader of its interpreter; kernel strings.
struct intpdata {
  const char* intp_name;
  const char* intp_arg;  // may be null
};

// The new stack, from its gathering in a kernel buffer to its place in the new image.
struct uarg {
  int na;                // strings: arguments and environment
  int ne;                // of which environment
  size_t nc;             // bytes of strings
  size_t arglen;         // of which arguments
  const char* fname;     // if set, the name under which an interpreter is given the script
  const char* pathname;  // resolved
  size_t auxsize;        // set by the loader: bytes to leave for the auxiliary vector
  caddr_t stackend;      // where in user memory that vector goes
  size_t stk_align;
  size_t stk_size;  // the buffer: strings grow up from its start, their offsets down from its end
  char* stk_base;
  char* stk_strp;
  int* stk_offp;
  size_t usrstack_size;
  Prot stk_prot;
  bool traceinval;  // debuggers lose their hold on the process
  int to_model;     // set by the loader
  int from_model;
  size_t to_ptrsize;
  size_t from_ptrsize;
  size_t ncargs;
  struct execsw* execswp;
  unsigned stkpageszc;  // page sizes that the loader would like
  unsigned brkpageszc;
  uintptr_t entry;
};
using uarg_t = uarg;

struct execenv {
  caddr_t ex_bssbase;
  caddr_t ex_brkbase;
  size_t ex_brksize;
  vnode* ex_vp;
  int16_t ex_magic;
};

using exec_func_t = int(vnode* vp, execa* uap, uarg_t* args, intpdata* intp, int level, long* execsz, bool setid,
                        const char* exec_file, struct cred* cr);
using exec_core_t = int(vnode* vp, proc_t* p, struct cred* cr, rlim64_t limit, int sig);

struct execsw {
  const char* exec_magic;
  int exec_magoff;
  int exec_maglen;         // 0 in an empty slot
  exec_func_t* exec_func;  // null until the module is loaded
  exec_core_t* exec_core;
  krwlock_t* exec_lock;  // readers run the loader; a writer installs or removes it
};
using execsw_t = struct execsw;

// The platform's table, and the names of the modules in it; a free slot has no name.
extern execsw_t execsw[];
extern const char* execswnames[];
extern const int nexectype;
extern kmutex_t execsw_lock;

execsw_t* allocate_execsw(const char* name, const char* magic, size_t magic_size);
execsw_t* findexecsw(const char* magic);
// These leave the loader loaded and its exec_lock held as reader.
execsw_t* findexec_by_hdr(const char* header);
execsw_t* findexec_by_magic(const char* magic);
int hold_execsw(execsw_t* loader);  // 0 or -1

int exec_common(const char* fname, const char* const* argp, const char* const* envp);
int gexec(vnode** vpp, execa* uap, uarg_t* args, intpdata* intp, int level, long* execsz, const char* exec_file,
          struct cred* cr);
int execpermissions(vnode* vp, vattr* attributes, uarg_t* args);
bool execsetid(const vnode* vp, const vattr* attributes, uid_t* uid, gid_t* gid);

// Gives up the old image and builds the new stack. If *auxvp is not null, two entries are added there and it is
// advanced. Returns 0, an error number, or -1 if the stack could not be written.
int exec_args(execa* uap, uarg_t* args, intpdata* intp, auxv_t** auxvp);
// Puts `len` bytes of the file at `addr`, by mapping them if `page` and else by reading, and `zfodlen` zeros after
// them.
int execmap(vnode* vp, caddr_t addr, size_t len, size_t zfodlen, off_t offset, Prot prot, bool page, unsigned szc);
void setexecenv(const execenv* env);
int execopen(vnode** vpp, int* fdp);
int execclose(int fd);
exec_func_t noexec;
}
