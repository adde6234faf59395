// Kernel stacks: a new thread's first frame, and walks along the chain of register windows.
//
// A walk takes no lock and never follows a frame pointer that is misaligned or leaves the stack, so it is safe at any
// level and on a damaged stack.

#include <kplt/cpu.h>
#include <kplt/kobj.h>
#include <kplt/switch.h>
#include <kplt/time.h>
#include <kplt/trap.h>
#include <modules/modctl.h>
#include <os/log/cmn_err.h>
#include <sparc/stack.h>

namespace {

constexpr size_t RETURN_OFFSET = 8;  // a return goes past the call and its delay slot
constexpr clock_t READING_TIME_USEC = 2 * MICROSEC;

const rwindow& window_at(uintptr_t sp) { return *reinterpret_cast<const rwindow*>(sp); }

// Where the next frame may lie: frames only get older towards the top.
struct StackBounds {
  uintptr_t low;
  uintptr_t top;

  bool admit(uintptr_t frame) const { return low < frame && frame < top && is_aligned(frame, STACK_ALIGN); }
};

StackBounds thread_stack() { return {uintptr_t(curthread->t_stkbase), uintptr_t(curthread->t_stk)}; }

void print_frame(uintptr_t fp, uintptr_t pc) {
  const uint32_t* in = window_at(fp).rw_in;
  const uint32_t* local = window_at(fp).rw_local;
  size_t offset;
  if (const char* symbol = kobj_getsymname(pc, &offset)) {
    printf("%08lx %s:%s+%lx (%lx, %lx, %lx, %lx, %lx, %lx)\n", fp, mod_containing_pc(caddr_t(pc)), symbol, offset,
           in[0], in[1], in[2], in[3], in[4], in[5]);
  } else {
    printf("%08lx %p (%lx, %lx, %lx, %lx, %lx, %lx)\n", fp, pc, in[0], in[1], in[2], in[3], in[4], in[5]);
  }
  printf("  %%l0-7: %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx\n", local[0], local[1], local[2], local[3],
         local[4], local[5], local[6], local[7]);
}

void print_frames(uintptr_t sp) {
  const uintptr_t top = thread_stack().top;
  if (sp <= KERNELBASE || !is_aligned(sp, STACK_ALIGN)) return;
  while (sp < top) {
    const uintptr_t fp = window_at(sp).rw_in[RW_FP];
    if (fp <= sp || fp >= top) return;
    if (!is_aligned(fp, STACK_ALIGN)) {
      printf("  >> mis-aligned %%fp = %p\n", fp);
      return;
    }
    print_frame(fp, window_at(sp).rw_in[RW_RETURN]);
    sp = fp;
  }
}

}  // namespace

void thread_load(kthread_t* t, void (*start)(), void* arg, size_t len) {
  if (len != 0) {
    t->t_stk -= round_up(len, STACK_ALIGN);
    arg = memcpy(t->t_stk + MIN_FRAME, arg, len);
  }
  auto& window = *reinterpret_cast<rwindow*>(t->t_stk);
  window.rw_in[0] = uintptr_t(arg);
  window.rw_in[1] = len;
  window.rw_in[RW_FP] = 0;  // walks end here
  window.rw_in[RW_RETURN] = uintptr_t(start);
  t->t_pcb = {.pc = uintptr_t(thread_start) - RETURN_OFFSET, .sp = uintptr_t(t->t_stk)};
}

int getpcstack(uintptr_t* pcstack, int limit) {
  uintptr_t frame = getfp();
  flush_windows();

  // A high-level handler has a stack of its own, from which the chain leads back to the thread that it interrupted.
  const auto interrupt_stack = uintptr_t(curcpu()->cpu_intr_stack);
  bool may_fall_back = frame - interrupt_stack < INTERRUPT_STACK_SIZE;
  StackBounds bounds{frame, may_fall_back ? interrupt_stack + INTERRUPT_STACK_SIZE : thread_stack().top};

  int depth = 0;
  while (depth < limit) {
    const uintptr_t next = window_at(frame).rw_in[RW_FP];
    if (bounds.admit(next)) {
      pcstack[depth++] = window_at(frame).rw_in[RW_RETURN];
      frame = bounds.low = next;
    } else if (std::exchange(may_fall_back, false)) {
      bounds = thread_stack();
    } else {
      break;
    }
  }
  return depth;
}

void traceback(caddr_t sp) {
  flush_windows();
  if (panicstr == nullptr) printf("traceback: %%sp = %p\n", sp);
  print_frames(uintptr_t(sp));
  if (panicstr != nullptr) return;
  printf("end of traceback\n");
  drv_usecwait(READING_TIME_USEC);
}

void traceregs(const regs* rp) { traceback(caddr_t(uintptr_t(rp->r_o6))); }

void tracedump() {
  label_t here;
  // NOLINTNEXTLINE(bugprone-unused-return-value): only the stack pointer is wanted; nothing jumps back
  setjmp(&here);
  traceback(caddr_t(here.sp));
}
