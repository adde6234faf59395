// Scheduling classes. Every thread belongs to one; its class decides the thread's priority and where in the run
// queues it goes. The system class is built in, the others are modules in "sched/".
//
// class_lock guards the table's names and cl_count, and is never held across a module load. A slot's cl_lock guards
// its cl_funcs; only the module framework's install and remove operations write that.
#pragma once

#include <abi/priocntl.h>
#include <kplt/mutex.h>
#include <kplt/rwlock.h>
#include <os/mem/kmem.h>
#include <os/thread/thread.h>
#include <os/user_ptr.h>

struct cred;
struct proc;

// How badly the swapper wants a thread out.
enum class SwapKind : int { none = 0, hard = 1, soft = 2 };
// What cl_swapin and cl_swapout answer for "leave this thread where it is".
constexpr pri_t SWAP_NOT_NOW = -1;

// The threads on either side of a request about parameters. All zero when the request names none.
struct class_parties {
  id_t requester_class;
  cred* requester_cred;
  id_t target_class;
  cred* target_cred;
  void* target_data;
  proc* target_process;
};

extern "C" {

// Operations on a class as a whole. "parms" is pc_clparms, in the class's own layout.
struct class_ops {
  int (*cl_admin)(UserPtr<void> request, cred* requester);
  int (*cl_getclinfo)(void* info);
  int (*cl_parmsin)(void* parms, const class_parties* parties);
  int (*cl_parmsout)(void* parms, const class_parties* parties, pc_vaparms_t* keyed);
  int (*cl_vaparmsin)(void* parms, const class_parties* parties, pc_vaparms_t* keyed);
  int (*cl_vaparmsout)(void* parms, pc_vaparms_t* keyed);
  int (*cl_getclpri)(pcpri_t* range);
  int (*cl_alloc)(void** data, AllocFlags flags);  // a thread's private data, for cl_enterclass or cl_fork
  void (*cl_free)(void* data);                     // data that no thread was given
};
using class_ops_t = class_ops;

// Operations on one thread. Those marked (P) are called with its process's lock held, those marked (T) with its
// thread lock held. The four that queue the thread return with the lock of its run queue as its thread lock, held.
struct thread_ops {
  // (P) Sets t_cid, t_clfuncs and t_cldata. Null parms ask for defaults; a null requester is the kernel.
  int (*cl_enterclass)(kthread_t* t, id_t cid, void* parms, cred* requester, void* data);
  void (*cl_exitclass)(void* data);                            // frees what was a thread's t_cldata
  int (*cl_canexit)(kthread_t* t, cred* requester);            // (P)
  int (*cl_fork)(kthread_t* t, kthread_t* child, void* data);  // (P) sets the child's t_cldata
  void (*cl_forkret)(kthread_t* t, kthread_t* child);          // releases pidlock, continues both processes
  void (*cl_parmsget)(kthread_t* t, void* parms);              // (P)
  int (*cl_parmsset)(kthread_t* t, void* parms, id_t requester_class, cred* requester);  // (P)
  void (*cl_stop)(kthread_t* t, int why, int what);                                      // (T)
  void (*cl_exit)(kthread_t* t);
  void (*cl_active)(kthread_t* t);                                              // (T)
  void (*cl_inactive)(kthread_t* t);                                            // (T)
  pri_t (*cl_swapin)(kthread_t* t, SwapKind kind);                              // (T)
  pri_t (*cl_swapout)(kthread_t* t, SwapKind kind);                             // (T)
  void (*cl_trapret)(kthread_t* t);                                             // (T)
  void (*cl_preempt)(kthread_t* t);                                             // (T) queues it
  void (*cl_setrun)(kthread_t* t);                                              // (T) queues it
  void (*cl_sleep)(kthread_t* t);                                               // (T)
  void (*cl_tick)(kthread_t* t);                                                // (P)
  void (*cl_wakeup)(kthread_t* t);                                              // (T) queues it
  int (*cl_donice)(kthread_t* t, cred* requester, int increment, int* result);  // (P)
  int (*cl_globpri)(kthread_t* t);                                              // (P)
  void (*cl_set_process_group)(pid_t session, pid_t background, pid_t foreground);
  void (*cl_yield)(kthread_t* t);  // (T) queues it
};
using thread_ops_t = thread_ops;

struct classfuncs {
  class_ops_t sclass;
  thread_ops_t thread;
};
using classfuncs_t = classfuncs;

struct sclass {
  const char* cl_name;  // "" in a free slot
  // Tells the class its id; answers its highest global priority.
  pri_t (*cl_init)(id_t cid, int parms_size, classfuncs_t** funcs);
  classfuncs_t* cl_funcs;  // null until the module has installed itself
  krwlock_t* cl_lock;      // null in a free slot
  int cl_count;            // callers of getcid now loading the class
};
using sclass_t = struct sclass;

// The cl_lock of a class that is part of the kernel.
constexpr uintptr_t CLASS_BUILT_IN = ~uintptr_t{0};
inline bool class_is_built_in(const sclass_t* slot) {
  return reinterpret_cast<uintptr_t>(slot->cl_lock) == CLASS_BUILT_IN;
}

constexpr id_t SYSTEM_CLASS = 0;

// The table is the platform's.
extern sclass_t sclass[];
extern int nclass;
extern int loaded_classes;  // never goes down: a slot below it may be free or removed
extern kmutex_t class_lock;
extern const char sys_name[];
extern id_t initcid;  // the class of the first process; set by dispinit_classes

extern id_t syscid;
extern classfuncs_t sys_classfuncs;
pri_t sys_init(id_t cid, int parms_size, classfuncs_t** funcs);
void sys_forkret(kthread_t* t, kthread_t* child);

int getcidbyname(const char* name, id_t* cid);
int getcidbyname_locked(const char* name, id_t* cid);
int alloc_cid(const char* name, id_t* cid);  // class_lock held
int getcid(const char* name, id_t* cid);     // loads the class if need be
int scheduler_load(const char* name, sclass_t* slot);

int parmsin(pcparms_t* parms, kthread_t* requester, kthread_t* target, pc_vaparms_t* keyed);
int parmsout(pcparms_t* parms, kthread_t* target, pc_vaparms_t* keyed);
int vaparmsout(const char* class_name, pcparms_t* parms, pc_vaparms_t* keyed);
// Both with the target's process lock held.
void parmsget(kthread_t* target, pcparms_t* parms);
int parmsset(pcparms_t* parms, kthread_t* target);

}  // extern "C"

// Keeps a class installed, loading it first if need be. False for an id that names no class.
class ClassRef {
 public:
  explicit ClassRef(id_t cid);
  ~ClassRef();
  ClassRef(const ClassRef&) = delete;
  ClassRef& operator=(const ClassRef&) = delete;

  explicit operator bool() const { return slot_ != nullptr; }
  const char* name() const { return slot_->cl_name; }
  const class_ops_t* operator->() const { return &slot_->cl_funcs->sclass; }

 private:
  sclass_t* slot_ = nullptr;
};
