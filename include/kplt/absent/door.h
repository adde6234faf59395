// What threads and processes owe to doors, a way of calling between processes that Kivra does not have.
#pragma once

struct _kthread;

extern "C" {

void door_slam();  // ends the calling thread's door calls
void door_exit();  // revokes the calling process's doors
void door_fork(_kthread* parent, _kthread* child);
void door_free_data(_kthread* t);
}
