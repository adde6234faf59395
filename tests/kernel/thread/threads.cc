// Kernel threads: their start, their end, and what hangs on them.
#include <kplt/atomic.h>
#include <kplt/kobj.h>
#include <os/lib/string.h>
#include <os/time/clock.h>
#include <sparc/stack.h>
#include <tests/check.h>
#include <tests/kernel/threads.h>

// Starts threads in bulk and singly, and checks their thread-specific data, context operations,
// start permissions and stack walks. Callbacks report through global counters, which the tests
// poll or compare after a join. The first test leaves `key` in existence and the second carries on
// with it, so they must run in this order.
extern "C" int reaplimit;

namespace {

uint32_t destroyed, freed;
unsigned key;

void destroy_value(void* value) {
  // A thread without a value for the key must not bring a call here.
  CHECK_NE(value, nullptr);
  atomic_add_32(&destroyed, 1);
}

// Saves and restores must take turns.
struct Context {
  bool saved;
  int switches;
};

// Two saves with no restore between them trip this, and restore() checks the converse, so a
// context must begin unsaved.
void save(void* context) { VERIFY(!std::exchange(static_cast<Context*>(context)->saved, true)); }

void restore(void* argument) {
  auto* context = static_cast<Context*>(argument);
  VERIFY(std::exchange(context->saved, false));
  context->switches++;
}

void count_free(void*, bool) { atomic_add_32(&freed, 1); }

void grant(kthread_t* t, SchedFlags permissions) {
  ThreadLockGuard guard{t};
  // Permissions add up over calls; the thread stays stopped until the last one is there.
  t->t_schedflag |= permissions;
  setrun_locked(t);
}

}  // namespace

// C linkage keeps the symbol's name plain, for the test compares it as text. Without inlining,
// each level has its own frame: depth 3 gives four.
extern "C" [[gnu::noinline]] int nested_for_walk(int depth, uintptr_t* stack, int limit) {
  const int stored = depth == 0 ? getpcstack(stack, limit) : nested_for_walk(depth - 1, stack, limit);
  compiler_barrier();  // not a tail call
  return stored;
}

TEST("hundreds of threads keep their own data and context, and all of it is freed after them") {
  constexpr int ROUNDS = 8, THREADS = 50;
  const int threads_before = nthread;
  tsd_create(&key, destroy_value);
  for (int round = 0; round < ROUNDS; round++) {
    in_parallel(THREADS, [](int) {
      Context context{};
      CHECK_EQ(tsd_get(key), nullptr);
      tsd_set(key, &context);
      // Left installed on purpose: it runs when the thread is freed, not when its body returns.
      installctx(curthread, nullptr, nullptr, nullptr, nullptr, nullptr, count_free);
      installctx(curthread, &context, save, restore, nullptr, nullptr, nullptr);
      while (read_once(context.switches) == 0) delay(1);  // a tick may come before the thread has left
      CHECK_EQ(tsd_get(key), &context);
      CHECK(!removectx(curthread, &context, save, nullptr, nullptr, nullptr, nullptr));
      // This must succeed before the body returns, since `context` lies on this thread's stack.
      // The call above differs in one function and so finds no entry.
      CHECK(removectx(curthread, &context, save, restore, nullptr, nullptr, nullptr));
    });
  }
  CHECK_EQ(destroyed, ROUNDS * THREADS);
  // The reaper leaves less than a batch.
  while (read_once(freed) < uint32_t(ROUNDS * THREADS - reaplimit)) delay(1);
  while (read_once(nthread) > threads_before + reaplimit) delay(1);

  // No dead thread may keep a pointer into this module.
  const int limit = std::exchange(reaplimit, 0);
  // With the limit at 0, one more death makes the reaper take all that are left. This thread
  // installs no context, so it adds nothing to `freed`.
  in_parallel(1, [](int) {});
  while (read_once(freed) < ROUNDS * THREADS) delay(1);
  reaplimit = limit;
}

TEST("destroying a key destroys the values of living threads, and its slot is used again empty") {
  unsigned more[5] = {};
  for (unsigned& each : more) tsd_create(&each, nullptr);
  const unsigned slot = key;
  // The key is not 0, so this keeps its slot and its destructor, destroy_value, which accounts for
  // the count of 1 below.
  tsd_create(&key, nullptr);
  CHECK_EQ(key, slot);
  tsd_set(key, &key);
  CHECK_EQ(tsd_getcreate(&more[4], nullptr, [] { return static_cast<void*>(&freed); }), &freed);
  CHECK_EQ(tsd_get(key), &key);  // it survived the growth of the slots

  destroyed = 0;
  tsd_destroy(&key);
  CHECK(destroyed == 1 && key == 0);
  CHECK_EQ(tsd_set(key, &key), EINVAL);
  tsd_create(&key, nullptr);
  CHECK(key == slot && tsd_get(key) == nullptr);
  for (unsigned& each : more) tsd_destroy(&each);
}

TEST("a stopped thread needs all six permissions, and gets its own copy of its argument") {
  static char received[5];
  char message[] = "abcd";
  void (*start)(char*) = [](char* copy) { strcpy(received, copy); };
  kthread_t* t =
      thread_create(nullptr, PAGESIZE, start, message, sizeof message, &p0, ThreadState::stopped, minclsyspri);
  REQUIRE(t != nullptr);
  // Read while the thread is still stopped. Once it runs it may end and be freed, and then `t`
  // must not be touched.
  const kt_did_t id = t->t_did;
  message[0] = 'x';
  CHECK_GE(t->t_stk - t->t_stkbase, 16 * 1024);

  grant(t, SchedFlags::start_all & ~SchedFlags::start_checkpoint);
  CHECK_EQ(t->t_state, ThreadState::stopped);
  grant(t, SchedFlags::start_checkpoint);
  thread_join(id);
  CHECK_TEXT(received, "abcd");
}

TEST("a walk of the stack finds a module's nested calls, and stops at its limit") {
  uintptr_t stack[40];
  CHECK_EQ(nested_for_walk(3, stack, 0), 0);
  CHECK_EQ(nested_for_walk(3, stack, 2), 2);
  const int depth = nested_for_walk(3, stack, count_of(stack));
  // Staying under 40 shows that the walk ended by itself and not at the limit.
  CHECK(depth > 4 && depth < int(count_of(stack)));
  size_t offset;
  for (int n = 0; n < 3; n++) CHECK_TEXT(kobj_getsymname(stack[n], &offset), "nested_for_walk");
}
