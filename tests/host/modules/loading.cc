// Loading and unloading: by a system call, as a requisite, through stubs, and from files that are not sound.
#include <abi/elf.h>
#include <abi/procset.h>
#include <abi/signal.h>
#include <tests/fixtures/modules/probe.h>

#include "modctl.h"

namespace {

constexpr int BIAS = 0x300;  // the module's own, and what the configuration file adds at each load

// The first argument is a template parameter so that a buffer's address can be passed as well as a
// number.
template <typename A = int>
int probe(Probe command, A a = 0, int b = 0) {
  return syscall(SYS_probe, command, a, b);
}

// Holds a copy of a sound module file, which a test may damage in memory before load() writes it
// out and asks for it. A new object starts from the sound file again.
struct ModuleFile {
  // Aligned because the ELF structures are read and written in place.
  alignas(8) char bytes[16384];
  size_t size;

  ModuleFile() {
    const int fd = open("/kernel/misc/adder", O_RDONLY);
    size = read(fd, bytes, sizeof bytes);
    close(fd);
  }

  Elf32_Ehdr& header() { return at<Elf32_Ehdr>(0); }
  // Finds the first section of a type. The search has no end of its own, so the file must have
  // such a section, and its header must not have been spoiled yet.
  Elf32_Shdr& section(Elf32_Word type) {
    auto* candidate = &at<Elf32_Shdr>(header().e_shoff);
    while (candidate->sh_type != type) candidate++;
    return *candidate;
  }
  Elf32_Rela& relocation() { return at<Elf32_Rela>(section(SHT_RELA).sh_offset); }
  // Entry 0 of an ELF symbol table is reserved and empty, so the first real symbol is entry 1.
  Elf32_Sym& symbol() { return at<Elf32_Sym>(section(SHT_SYMTAB).sh_offset + sizeof(Elf32_Sym)); }

  template <typename T>
  T& at(size_t offset) {
    return *reinterpret_cast<T*>(bytes + offset);
  }

  int load() const {
    // Truncating matters, since the same path is used for each row: the empty file would otherwise
    // keep the bytes of the one before.
    const int fd = open("/tmp/spoilt", O_WRONLY | O_CREAT | O_TRUNC);
    write(fd, bytes, size);
    close(fd);
    return modload("/tmp/spoilt");
  }
};

}  // namespace

TEST("a call loads its module and what that needs; both stay while in use, go when idle, and come back") {
  CHECK(!is_loaded("probe") && !is_loaded("adder"));
  // No modload comes before this: the call itself brings in its module, and the requisite with it.
  // The sum is 5 + 0x300 = 773.
  CHECK_EQ(probe(Probe::add, 2, 3), 5 + BIAS);
  const modinfo call = info_of("probe"), requisite = info_of("adder");
  CHECK(call.mi_state == (ModState::loaded | ModState::installed) && call.mi_size != 0);
  CHECK(call.mi_msinfo[0].msi_p0 == SYS_probe && strcmp(call.mi_msinfo[0].msi_linkinfo, "probe") == 0);
  CHECK_EQ(modunload(requisite.mi_id), -EBUSY);

  // The sleeper stays inside the call. The loop waits until it is counted there, because an unload
  // tried earlier could find the module idle and succeed.
  const pid_t sleeper = spawn([] { probe(Probe::sleep); });
  while (probe(Probe::sleepers) == 0) yield();
  CHECK_EQ(modunload(call.mi_id), -EBUSY);
  probe(Probe::wake);
  CHECK_EQ(wait_for(sleeper), 0);

  // One request takes both, although the adder was busy for as long as the probe needed it.
  CHECK_EQ(unload_idle_modules(), 0);
  CHECK(!is_loaded("probe") && !is_loaded("adder") && is_loaded("settings"));
  CHECK_EQ(probe(Probe::add, 1, 1), 2 + BIAS);
  // An unloaded module keeps its entry, so its id is the same after it comes back and its count of
  // loads goes on from 1 to 2.
  CHECK(info_of("probe").mi_loadcnt == 2 && info_of("adder").mi_id == requisite.mi_id);
}

TEST("loads go through while their requisites are being unloaded and the numbers of the calls are being read again") {
  // The helpers stop when "top" has been loaded this many times, which the rounds below bring
  // about with one load each.
  constexpr int LOADS = 40;
  const int adder = info_of("adder").mi_id, first_count = info_of("probe").mi_loadcnt;
  // Starts a process that disturbs in batches of 20 and looks only between batches whether it
  // should end, so that most of its calls are disturbances.
  const auto meanwhile = [](auto disturb) {
    return spawn([=] {
      while (info_of("top").mi_loadcnt < LOADS) {
        for (int i = 0; i < 20; i++) disturb();
      }
    });
  };
  // The result of this unload is ignored, since the adder may be busy or already gone; rereading
  // the bindings, however, must succeed each time.
  const pid_t others[] = {meanwhile([=] { modunload(adder); }),
                          meanwhile([] { CHECK_EQ(modctl(ModCommand::read_syscall_bindings), 0); })};
  for (int round = 0; round < LOADS; round++) {
    CHECK_EQ(unload_idle_modules(), 0);
    CHECK_EQ(modunload(modload("misc/top")), 0);
    CHECK_EQ(probe(Probe::add, round, 0), round + BIAS);
  }
  for (pid_t other : others) CHECK_EQ(wait_for(other), 0);
  // Each round unloads the probe and the call loads it again, exactly once, however the other
  // processes get in between.
  CHECK_EQ(info_of("probe").mi_loadcnt, first_count + LOADS);
}

TEST("a module of each kind leaves its table when idle and stays when in use, also when the daemon comes by") {
  const struct {
    const char* path;
    int error;
  } rows[] = {{"fs/ext2", 0}, {"fs/memfs", EBUSY}, {"exec/elfexec", 0}, {"strmod/line", EBUSY}, {"sched/TS", EBUSY}};
  for (const auto& row : rows) {
    // The second round shows that the first left the module's place in its table free, or, for a
    // module in use, that the refusal did not disturb it.
    for (int round = 0; round < 2; round++) CHECK_EQ(modunload(modload(row.path)), -row.error, row.path);
  }

  CHECK_EQ(probe(Probe::stub), 1);
  while (is_loaded("fifofs")) probe(Probe::reap);
  CHECK(is_loaded("settings") && is_loaded("memfs"));
}

TEST("a module that cannot be had leaves nothing loaded, time after time") {
  const struct {
    const char *path, *name;
    int error;
  } rows[] = {
      {"misc/failing", "failing", ENXIO},  {"misc/selfish", "selfish", ENOENT}, {"misc/banned", "banned", ENXIO},
      {"misc/wanting", "wanting", ENOENT}, {"misc/absent", "absent", ENOENT},   {"half/fifofs", "fifofs", EFAULT},
  };
  // Taken before and after the failures: twelve failed loads must give back all the symbol memory
  // that they took. The probe's own module is loaded by the call, so it is counted both times.
  const int symbol_bytes = probe(Probe::symbol_bytes);
  for (const auto& row : rows) {
    CHECK_EQ(modload(row.path), -row.error, row.name);
    CHECK_EQ(modload(row.path), -row.error, row.name);
    CHECK(!is_loaded(row.name), row.name);
  }
  CHECK_EQ(probe(Probe::symbol_bytes), symbol_bytes);
}

TEST("a file that is cut short or corrupt is refused") {
  // The negative values wrap in their unsigned fields: an offset of -8 becomes 0xfffffff8, so that
  // adding a size to it can overflow past a careless bound. In r_info the low 8 bits are the type
  // and the rest the symbol, so 0xfff00 makes the symbol at least 4095, and 0xff the type 255.
  const struct {
    const char* name;
    void (*spoil)(ModuleFile&);
  } rows[] = {
      {"empty", [](ModuleFile& file) { file.size = 0; }},
      {"cut", [](ModuleFile& file) { file.size--; }},
      {"magic", [](ModuleFile& file) { file.bytes[1] = 'X'; }},
      {"machine", [](ModuleFile& file) { file.header().e_machine = EM_SPARCV9; }},
      {"table offset", [](ModuleFile& file) { file.header().e_shoff = -8; }},
      {"section size", [](ModuleFile& file) { file.section(SHT_PROGBITS).sh_size = -1; }},
      {"alignment", [](ModuleFile& file) { file.section(SHT_PROGBITS).sh_addralign = 3; }},
      {"string table", [](ModuleFile& file) { file.section(SHT_SYMTAB).sh_link = 999; }},
      {"symbol name", [](ModuleFile& file) { file.symbol().st_name = -1; }},
      {"symbol section", [](ModuleFile& file) { file.symbol().st_shndx = 999; }},
      {"relocated section", [](ModuleFile& file) { file.section(SHT_RELA).sh_info = 999; }},
      {"relocation place", [](ModuleFile& file) { file.relocation().r_offset = -4; }},
      {"relocation symbol", [](ModuleFile& file) { file.relocation().r_info |= 0xfff00; }},
      {"relocation type", [](ModuleFile& file) { file.relocation().r_info |= 0xff; }},
  };
  for (const auto& row : rows) {
    ModuleFile file;
    row.spoil(file);
    CHECK_EQ(file.load(), -ENOENT, row.name);
  }
  // The same file unspoilt, written and loaded the same way, is accepted, so the refusals above
  // are due to the damage and not to the path.
  const int id = ModuleFile{}.load();
  CHECK(id > 0 && modunload(id) == 0);
}

TEST("a weak stub never loads its module, and calls through another are right while it is unloaded under them") {
  CHECK(probe(Probe::weak_stub) == 0 && !is_loaded("fifofs"));
  // The order counts: the ordinary stub loads the module, and only then does the weak one reach
  // it.
  CHECK(probe(Probe::stub, 1, 2) == 1 && probe(Probe::weak_stub) == 1);
  const int id = info_of("fifofs").mi_id;

  // Each unload that succeeds makes a later stub call load the module again, which raises the
  // count until all the loops end.
  constexpr int LOADS = 50;
  pid_t callers[4];
  for (pid_t& caller : callers) {
    caller = spawn([] {
      for (int round = 0; info_of("fifofs").mi_loadcnt < LOADS; round++) {
        // The weak stub may answer 0 or 1 here, depending on whether the module is in at that
        // moment; the ordinary one must answer 1 every time.
        for (int i = 0; i < 20; i++) CHECK(probe(Probe::stub, round, i) == 1 && probe(Probe::weak_stub) >= 0);
      }
    });
  }
  while (info_of("fifofs").mi_loadcnt < LOADS) {
    const int result = modunload(id);
    CHECK(result == 0 || result == -EBUSY);
  }
  for (pid_t caller : callers) CHECK_EQ(wait_for(caller), 0);
  CHECK(modunload(id) == 0 && probe(Probe::weak_stub) == 0);
}

TEST("a call through a stub waits while its module is held exclusively, and then goes through") {
  CHECK_EQ(probe(Probe::stub), 1);
  // The holder sleeps with the hold, and the loop after this waits for it to do so, so that the
  // caller is not started too early.
  const pid_t holder = spawn([] { probe(Probe::hold_stubbed); });
  while (probe(Probe::sleepers) == 0) yield();
  // No pipe tells of the call's return: pipes need the file system that the stubs' module stands in for.
  const pid_t caller = spawn([] { exit(probe(Probe::stub) == 1 ? 0 : 1); });
  sleep_ms(300);
  // With no_hang, waitsys succeeds even when the caller has not exited, and a si_signo of 0 is
  // what tells the two cases apart.
  siginfo_t info{};
  CHECK_EQ(syscall(SYS_waitsys, idtype_t::pid, caller, &info, WaitFlags::exited | WaitFlags::no_hang), 0);
  CHECK_EQ(info.si_signo, 0);  // never while the hold lasts

  probe(Probe::wake);
  CHECK(wait_for(holder) == 0 && wait_for(caller) == 0);
}

TEST(
    "the snapshot of the symbols is an ELF image of the kernel's and the modules', of which a short buffer gets a "
    "part") {
  alignas(8) static char image[1 << 20], start[1000];
  const size_t size = probe(Probe::snapshot, image, sizeof image);
  REQUIRE(size < sizeof image && memcmp(image, ELFMAG, SELFMAG) == 0);
  // A short buffer still yields the full size, from which a caller can learn how much room it
  // needs.
  CHECK_EQ(probe(Probe::snapshot, start, sizeof start), size);
  // The last 16 bytes, the size of one symbol, are left out, since a symbol that does not fit
  // whole need not be there.
  CHECK_EQ(memcmp(start, image, sizeof start - sizeof(Elf32_Sym)), 0);

  const auto* sections = reinterpret_cast<Elf32_Shdr*>(image + reinterpret_cast<Elf32_Ehdr*>(image)->e_shoff);
  const Elf32_Shdr &table = sections[1], &strings = sections[table.sh_link];
  CHECK_EQ(strings.sh_offset + strings.sh_size, size);
  const modinfo adder = info_of("adder");
  int found = 0;
  for (size_t i = 1; i < table.sh_size / sizeof(Elf32_Sym); i++) {
    const Elf32_Sym& symbol = reinterpret_cast<Elf32_Sym*>(image + table.sh_offset)[i];
    // ELF puts local symbols first, and sh_info is the index of the first that is not local.
    REQUIRE(symbol.st_shndx == SHN_ABS && (symbol.binding() == STB_LOCAL) == (i < table.sh_info));
    const char* name = image + strings.sh_offset + symbol.st_name;
    // The subtraction is unsigned, so an address below the module's base wraps to a huge number
    // and one comparison tests both ends. Adding the check's result makes `found` reach 2 only if
    // both names occur and pass.
    if (strcmp(name, "adder_add") == 0) found += CHECK_LT(symbol.st_value - uintptr_t(adder.mi_base), adder.mi_size);
    if (strcmp(name, "moddebug") == 0) found += CHECK_EQ(symbol.st_size, sizeof(int));
  }
  CHECK_EQ(found, 2);
}
