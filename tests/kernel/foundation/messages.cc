// The log as its readers see it, and the two kinds of tracing.
#include <devices/devinfo.h>
#include <devices/property.h>
#include <fs/uio.h>
#include <fs/vfs.h>
#include <fs/vnode.h>
#include <os/debug/tnf.h>
#include <os/defer/cyclic.h>
#include <os/defer/taskq.h>
#include <os/log/console.h>

#include "support.h"

// Sends messages through the kernel's printing and logging calls and compares what log readers
// get, both the text and the control fields. A find uses up the messages it reads, so the order of
// the finds is part of each check, and a find that fails shows that nothing more of the kind has
// come. Later tests replace the console with a vnode that collects its writes, and read its size
// from properties. The last two leave the log and look at the trace ring of one processor and at
// the thread probes.
TEST("the backlog goes to the first console reader, and comes back when it closes") {
  cmn_err(Severity::warning, "!early %d", 1);
  cmn_err(Severity::notice, "!early %d", 2);
  char first_header[64];
  {
    LogReader reader;
    CHECK(reader.find("Kivra Release") && reader.control.ttime > 0, "a message from before the clock gets a time");
    CHECK(reader.find("kern.warning] WARNING: early 1\n") && has(reader.control.flags, LogFlags::log_only));
    copy_string(first_header, reader.text, strstr(reader.text, "kern.") - reader.text);
    CHECK(strncmp(reader.text, "test_foundation_services: [ID ", 30) == 0, reader.text);
  }
  LogReader reader;
  CHECK(reader.find("NOTICE: early 2") && strstr(reader.text, first_header) == reader.text, "one format, one id");
}

TEST("the routing character and the level decide a message's flags, priority and dress") {
  constexpr LogFlags CONSOLE = LogFlags::console, NOTE = LogFlags::note;
  // The routing character never shows in the text. A plain message gets neither a prefix nor a
  // newline, while a notice or warning gets both. An exclamation mark lowers a notice to
  // kern.info, and a question mark does so for a plain message but leaves a warning as it was.
  constexpr struct {
    Severity level;
    const char* format;
    const char* seen;
    LogFlags flags;
  } ROWS[] = {
      {Severity::plain, "row", "kern.notice] row", CONSOLE | NOTE},
      {Severity::notice, "row", "kern.notice] NOTICE: row\n", CONSOLE | NOTE},
      {Severity::plain, "^row", "kern.notice] row", CONSOLE | NOTE | LogFlags::console_only},
      {Severity::notice, "!row", "kern.info] NOTICE: row\n", CONSOLE | LogFlags::log_only},
      {Severity::plain, "?row", "kern.info] row", CONSOLE | LogFlags::log_only},
      {Severity::warning, "?row", "kern.warning] WARNING: row\n", CONSOLE | LogFlags::warning},
  };
  LogReader reader;
  for (const auto& row : ROWS) {
    cmn_err(row.level, row.format);
    CHECK(reader.find(row.seen) && reader.control.flags == row.flags, row.seen);
  }
  // A message of this level leaves nothing in the log.
  cmn_err(Severity{4}, "row");
  CHECK(!reader.find("row"));
}

namespace {

// Says the same three times, through the forms that take a list of arguments.
void say_through_lists(const char* format, ...) {
  va_list args;
  // Each call may use up the list, so it is started anew for every one.
  va_start(args, format);
  vcmn_err(Severity::notice, format, args);
  va_end(args);
  va_start(args, format);
  vstrlog(1, 2, 0, LogFlags::error, format, args);
  va_end(args);
  va_start(args, format);
  vuprintf(format, args);
  va_end(args);
}

}  // namespace

TEST("the forms that take a list of arguments format as their twins do") {
  LogReader console, errors{LogFlags::error, log_error};
  say_through_lists("listed %d %s\n", 3, "x");  // the process's terminal gets a line of its own
  // Two of the three copies reach the console reader; the one logged only as an error goes to the
  // other reader.
  CHECK(console.find("NOTICE: listed 3 x\n") && console.find("listed 3 x") && !console.find("listed"));
  CHECK(errors.find("kern.error] listed 3 x") && errors.control.mid == 1 && errors.control.sid == 2);
}

TEST("trace and error readers get only what they ask for, and a full one is reported once") {
  LogReader console;
  LogReader tracer{LogFlags::trace, log_trace};
  // Asks for module 7, any sub-id, and levels up to 2. The first two messages below fail on module
  // 8 and level 3, and the third passes with sub-id 5.
  const trace_ids wanted{7, -1, 2};
  mblk_t* ids = tracer.entry()->log_data = allocb(sizeof wanted);
  ids->append(&wanted, sizeof wanted);
  strlog(8, 1, 1, LogFlags::trace, "another module");
  strlog(7, 1, 3, LogFlags::trace, "too fine");
  strlog(7, 5, 2, LogFlags::trace | LogFlags::error, "wanted");
  // An empty pattern matches whatever comes first, so this also shows that the two unwanted
  // messages were not delivered.
  CHECK(tracer.find("") && strstr(tracer.text, "kern.debug] wanted") != nullptr && tracer.control.sid == 5);
  // The test allocated this buffer, so it detaches and frees it before the reader closes.
  freeb(std::exchange(tracer.entry()->log_data, nullptr));

  LogReader errors{LogFlags::error, log_error, 1};
  for (int n = 0; n < 4; n++) strlog(0, 0, 0, LogFlags::error, "error %d", n);
  // The reader has room for one message, so the other three are dropped and counted.
  CHECK(errors.find("kern.error] error 0") && errors.entry()->log_overflow == 3);
  CHECK(console.find("message overflow on /dev/log minor #8\n") && !console.find("message overflow"));
}

TEST("a long message is whole from a thread, and cut from the timer's level") {
  static char line[501];
  memset(line, 'x', sizeof line - 1);
  LogReader reader;
  printf("thread %s.", line);
  CHECK(reader.find("thread x") && strstr(reader.text, "x.") != nullptr);

  const cyc_handler_t handler{[](void*) { printf("timer %s.", line); }, nullptr, cyc_level_t::high};
  // The interval is the largest there is, so the handler fires only once in practice.
  const cyc_time_t once{gethrtime(), INT64_MAX};
  // Cyclics may be added and removed only with cpu_lock held.
  MutexGuard guard{cpu_lock};
  const cyclic_id_t id = cyclic_add(&handler, &once);
  await([&] { return reader.find("timer x"); });
  cyclic_remove(id);
  CHECK_LT(strlen(reader.text), LOG_MSGSIZE);
  // The whole message ends in a full stop, so an x in the last place shows that its tail was cut.
  CHECK_EQ(panicbuf[panicbuf_index - 1], 'x');
}

TEST("a redirected console gets its text through a task, in order, without the log's headers") {
  static char written[64];
  static vnodeops operations;
  operations.vop_rwlock = [](auto...) {};
  operations.vop_rwunlock = [](auto...) {};
  // Takes at most 30 bytes a call and appends them to what is already there. The buffer starts as
  // zeros, so its string length is also the next free position.
  operations.vop_write = [](vnode_t*, uio* io, auto...) {
    return uiomove(written + strlen(written), min<size_t>(io->uio_resid, 30), UIO_WRITE, io);
  };
  static vnode_t terminal;
  terminal.v_op = &operations;
  terminal.v_vfsp = rootvfs;
  terminal.v_type = VCHR;

  LogReader reader;
  // No message has this text, so the search reads everything that is waiting.
  reader.find("to the end of the backlog");
  printf("queued %d\n", 2);
  console_taskq = taskq_create("test", 1, minclsyspri, 0, INT_MAX, TaskqFlags::none);
  rconsvp = console_vnode = &terminal;
  console_printf("direct %d\n", 1);
  // The earlier message was still in the console queue and is handed over only now, which is why
  // the direct line comes first.
  log_printq(log_consq);
  // The writes are made by the task queue, so it must run dry before the redirection is undone.
  taskq_wait(console_taskq);
  rconsvp = nullptr;
  // The global is cleared before the queue is destroyed, so no new text can be sent to a queue on
  // its way out.
  taskq_destroy(std::exchange(console_taskq, nullptr));
  CHECK_TEXT(written, "direct 1\nqueued 2\n");
}

TEST("the screen's size is read from properties, within reason") {
  const auto set = [](const char* name, const char* text) {
    // The terminator is not part of the property, so its reader has to go by the length.
    e_ddi_prop_update_byte_array(NODEV, ddi_root_node(), name, reinterpret_cast<const uint8_t*>(text), strlen(text));
  };
  uint16_t rows, columns, width, height;
  set("screen-#rows", "99");
  set("screen-#columns", "100x");
  set("screen-width", "1152");
  set("screen-height", "none");
  console_get_size(&rows, &columns, &width, &height);
  // 99 rows are cut to 48, digits are read up to the first other character, and a text without
  // digits gives 0.
  CHECK(rows == 48 && columns == 100 && width == 1152 && height == 0);
  set("screen-#rows", "9");
  set("screen-#columns", "5");
  console_get_size(&rows, &columns, &width, &height);
  // Sizes that are too small are replaced by 34 rows and 80 columns.
  CHECK(rows == 34 && columns == 80);
}

TEST("a trace ring of four records keeps the last four, each with the data words of its call") {
  // The ring belongs to one processor, so the thread has to stay where it records and reads.
  OnProcessor stay{1};
  ftrace_nent = 4;
  // Start and stop return whether tracing was on before the call.
  CHECK(!ftrace_start() && ftrace_start() && ftrace_enabled());
  ftrace_0("none");
  ftrace_1("one", 1);
  ftrace_2("two", 1, 2);
  ftrace_3("three", 1, 2, 3);
  // The fifth record wraps round and replaces the first, "none". This form takes no time stamp, so
  // its tick is 0.
  ftrace_3_notick("fifth", 5, 6, 7);
  CHECK(ftrace_stop() && !ftrace_stop() && !ftrace_enabled());

  const ftrace_record_t* records = curcpu()->cpu_ftrace.ftd_first;
  CHECK(records[0].ftr_data3 == 7 && records[0].ftr_tick == 0 && records[0].ftr_thread == curthread);
  CHECK(records[1].ftr_data1 == 1 && records[1].ftr_data2 == 0 && strings_equal(records[1].ftr_event, "one"));
  CHECK(records[2].ftr_data2 == 2 && records[2].ftr_data3 == 0 && records[3].ftr_data3 == 3);
  // The recorded callers are code addresses, and the call for "three" comes after the one for
  // "one" in this function.
  CHECK(records[3].ftr_tick >= records[1].ftr_tick && records[3].ftr_caller > records[1].ftr_caller);
}

TEST("enabled probes see a thread made, queued, blocked and ended") {
  constexpr int PROBES = 6;
  // One record of four words for each probe and processor. Every firing overwrites the last, so
  // only the newest is kept.
  static uintptr_t slots[PROBES][NCPU][4];
  static uint32_t fired[PROBES];
  const auto set_all = [](auto allocate) {
    uint32_t index = 0;
    for (tnf_probe_control& probe : chain<&tnf_probe_control::next>(tnf_thread_probes)) {
      // The index is set before the functions, because both use it to choose a row of the arrays.
      probe.index = index++;
      probe.commit_func = [](tnf_probe_setup* setup) { fired[setup->probe_p->index]++; };
      probe.alloc_func = allocate;
    }
  };
  set_all([](tnf_ops*, tnf_probe_control* probe, tnf_probe_setup*) -> void* {
    return slots[probe->index][curcpu()->cpu_id];
  });
  tnf_buf = slots;
  {
    OnProcessor stay{0};
    Background traced{[] { delay(1); }};
    // Probe 0 is the one for thread creation, and the creator is kept on processor 0, so this
    // slot's first word is the new thread.
    CHECK_EQ(slots[0][0][0], traced.thread());
  }
  tnf_buf = nullptr;
  set_all(nullptr);
  for (const uint32_t count : fired) CHECK_GT(count, 0);
  CHECK(strstr(tnf_thread_probes->attrs, "name thread_create;slots tid pid start_pc ;keys thread;file ") != nullptr);
}
