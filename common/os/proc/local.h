// What the files of process creation, exit and ids share among themselves.
#pragma once

#include <os/proc/proc.h>

// A process's place among its parent's children and its next of kin's orphans. pidlock is held.
void link_child(proc_t* parent, proc_t* child);
void unlink_child(proc_t* child);
void unlink_orphan(proc_t* p);

// Undoes getproc, and the resource controls, task and LWPs that the child has been given since.
void abandon_child(proc_t* child);

// Lets go of what points into the image of the calling process, while that is still there: doors, scheduler control,
// asynchronous I/O, user-level locks and POSIX timers.
void release_image_attachments(proc_t* p);

// Gives the calling process an empty address space that ends at p_usrstack, and runs on it.
void enter_new_address_space(proc_t* p);
