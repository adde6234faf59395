// The system calls of processes: their life, their ids and their groups.
#pragma once

#include <abi/core.h>
#include <abi/procset.h>
#include <abi/signal.h>
#include <abi/wait.h>
#include <os/types.h>
#include <os/user_ptr.h>

extern "C" {

// The parent gets (child, 0) and the child (parent, 1).
int64_t fork();   // with a copy of every LWP
int64_t fork1();  // with a copy of the caller
int64_t vfork();  // the same, on the parent's memory; the parent waits for it to exec or exit

// All of these are user addresses.
int64_t exec(const char* fname, const char* const* argp);  // (0 or -1, argp)
int64_t exece(const char* fname, const char* const* argp, const char* const* envp);

int64_t rexit(int status);  // never returns: see its body for why it is not declared so
int64_t wait();             // (child, status word)
int waitsys(idtype_t type, id_t id, UserPtr<siginfo_t> result, WaitFlags options);

int64_t getpid();  // (own, parent's)
int setpgrp(GroupCommand command, pid_t id, pid_t pgid);
int vhangup();

int64_t getuid();  // (real, effective)
int64_t getgid();
int setuid(uid_t uid);
int setgid(gid_t gid);
int seteuid(uid_t uid);
int setegid(gid_t gid);
int setreuid(uid_t real, uid_t effective);
int setregid(gid_t real, gid_t effective);
int setgroups(uint16_t count, UserPtr<const gid_t> list);
int getgroups(int size, UserPtr<gid_t> list);
int issetugid();

int corectl(CoreCommand command, uintptr_t argument, size_t size, pid_t id);
}
