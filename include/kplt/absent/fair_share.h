// What a fair-share scheduling class needs to hear when threads change projects. Kivra has none.
#pragma once

struct _kthread;
struct kproject;

// The buffer, got under cpu_lock, lets the class keep its books later without allocating.
inline void* fss_allocbuf(int /*projects*/) { return nullptr; }
inline void fss_changeproj(_kthread* /*t*/, kproject* /*project*/, void* /*buffer*/) {}
inline void fss_freebuf(void* /*buffer*/) {}
