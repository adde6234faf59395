// What the event daemon asks of the kernel, through modctl. Results are 0 or an error number.
#pragma once

#include <os/user_ptr.h>

extern "C" {

void log_sysevent_flushq(int command, uint32_t flag);  // starts delivery, or starts it again
int log_sysevent_filename(const char* door_path);
int log_sysevent_copyout_data(UserPtr<const void> id, size_t size, UserPtr<void> buffer);
int log_sysevent_free_data(UserPtr<const void> id);
int log_usr_sysevent(UserPtr<const void> event, size_t size, UserPtr<void> id);
int log_sysevent_register(UserPtr<const char> channel, UserPtr<void> buffer, UserPtr<void> request);

}  // extern "C"
