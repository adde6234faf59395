// The hooks of a resource-capping module. Kivra has none, so the table is absent unless a module installs it.
#pragma once

#include <os/types.h>

struct as;
struct cred;
struct proc;

enum class RceMemory : int { reserve = 7, release = 10 };

extern "C" {

struct rce_interface {
  int (*rce_start)(id_t cid, pri_t pri);
  void (*rce_exit)(proc* p);
  int (*rce_proccreate)(proc* parent, proc* child);  // non-zero refuses
  void (*rce_procdestroy)(proc* p);
  int (*rce_limitmemory)(size_t size, struct as* space, RceMemory what);  // non-zero refuses a reservation
  void (*rce_flush)(int age);
  void (*rce_setuid)(bool effective_only, struct cred* cr);
  uid_t (*rce_limid)(proc* p);
};

extern rce_interface* rce_ops;
}
