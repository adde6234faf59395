// What the life of a process owes to facilities that Kivra does not have: shared memory and semaphores of the System V
// kind, and the old process accounting.
#pragma once

struct proc;

extern "C" {

void shmfork(proc* parent, proc* child);
void shmexit(proc* p);
void semexit(proc* p);
void acct(int status);
}
