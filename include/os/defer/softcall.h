// Soft calls: run a function soon, at the lowest interrupt level. May be asked for at any maskable level.
#pragma once

extern "C" {

void softcall_init();                               // before interrupts are enabled
void softcall(void (*func)(void* arg), void* arg);  // a call that is already pending is not queued twice
void softint();                                     // the handler of the interrupt that `siron` raises

}  // extern "C"
