// The loader of statically linked ELF programs.
//
// All that can be judged from the headers is judged before the old image is given up, and is ENOEXEC. Whatever goes
// wrong after that kills the process, which has nothing left to return to.

#include <fs/vnode.h>
#include <modules/linkage.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/signal/signal.h>
#include <sparc/exec.h>

#include <cstddef>
#include <span>

#include "elf.h"

namespace {

constexpr Elf32_Half MAX_SEGMENTS = 256;
constexpr size_t NEAR_SEGMENTS = 8;  // headers read with the file header, when they follow it

// The start of the file, read at once: linkers put the segment headers just after the file header, and a program
// seldom has more than a few.
struct FileStart {
  Elf32_Ehdr header;
  Elf32_Phdr segments[NEAR_SEGMENTS];
};
static_assert(offsetof(FileStart, segments) == sizeof(Elf32_Ehdr));

struct Program {
  vnode_t* vp;
  cred* cr;
  u_offset_t file_size;
  FileStart start;
  size_t start_size;                    // as much of `start` as the file has
  KmemBuffer<Elf32_Phdr> far_segments;  // headers elsewhere in the file, or more of them
  std::span<const Elf32_Phdr> segments;

  const Elf32_Ehdr& header() const { return start.header; }

  bool file_has(Elf32_Off offset, size_t size) const { return u_offset_t{offset} + size <= min(file_size, INT32_MAX); }

  int read(void* into, size_t size, Elf32_Off offset) const {
    if (!file_has(offset, size)) return ENOEXEC;
    return vn_rdwr(UIO_READ, vp, into, size, offset, UIO_SYSSPACE, FileFlags::none, 0, cr, nullptr);
  }
};

// elfheadcheck would let a 64-bit machine through; nothing here can run one.
bool can_run(const Elf32_Ehdr& header) {
  return header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_type == ET_EXEC && header.e_machine != EM_SPARCV9 &&
         elfheadcheck(header.e_ident[EI_DATA], header.e_machine, header.e_flags) &&
         header.e_phentsize == sizeof(Elf32_Phdr) && header.e_phnum != 0 && header.e_phnum <= MAX_SEGMENTS &&
         is_aligned(header.e_entry, sizeof(uint32_t));
}

bool can_load(const Program& program) {
  bool has_entry = false;
  for (const Elf32_Phdr& segment : program.segments) {
    if (segment.p_type == PT_INTERP) return false;  // there is no run-time linker
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_filesz > segment.p_memsz) return false;
    if (segment.p_filesz != 0 && !program.file_has(segment.p_offset, segment.p_filesz)) return false;
    has_entry |= program.header().e_entry - segment.p_vaddr < segment.p_memsz;
  }
  return has_entry;
}

int read_segment_headers(Program& program) {
  const Elf32_Ehdr& header = program.header();
  const size_t size = header.e_phnum * sizeof(Elf32_Phdr);
  if (header.e_phoff == sizeof header && sizeof header + size <= program.start_size) {
    program.segments = std::span(program.start.segments, header.e_phnum);
    return 0;
  }
  program.far_segments = KmemBuffer<Elf32_Phdr>{header.e_phnum};
  program.segments = std::span(program.far_segments.begin(), program.far_segments.end());
  return program.read(program.far_segments.get(), size, header.e_phoff);
}

int read_headers(Program& program) {
  if (const int error = vn_get_size(program.vp, &program.file_size, program.cr)) return error;
  program.start_size = min<u_offset_t>(program.file_size, sizeof program.start);
  if (program.start_size < sizeof program.start.header) return ENOEXEC;
  if (const int error = program.read(&program.start, program.start_size, 0)) return error;
  if (!can_run(program.header())) return ENOEXEC;
  if (const int error = read_segment_headers(program)) return error;
  return can_load(program) ? 0 : ENOEXEC;
}

Prot protection_of(const Elf32_Phdr& segment) {
  Prot prot = Prot::user;
  if (segment.p_flags & PF_R) prot |= Prot::read;
  if (segment.p_flags & PF_W) prot |= Prot::write;
  if (segment.p_flags & PF_X) prot |= Prot::exec;
  return prot;
}

// The last page of a mapping is finished by writing zeros into it, so a read-only segment that needs that is read in.
bool can_map(const Program& program, const Elf32_Phdr& segment) {
  return segment.p_filesz != 0 && is_aligned(segment.p_vaddr - segment.p_offset, PAGESIZE) &&
         (segment.p_memsz == segment.p_filesz || (segment.p_flags & PF_W) != 0) &&
         !has(program.vp->v_flag, VnodeFlags::no_map);
}

// The heap begins where the highest segment ends.
int map_segments(const Program& program, long* pages) {
  execenv env{.ex_vp = program.vp};
  for (const Elf32_Phdr& segment : program.segments) {
    if (segment.p_type != PT_LOAD || segment.p_memsz == 0) continue;
    const auto start = reinterpret_cast<caddr_t>(segment.p_vaddr);
    const int error = execmap(program.vp, start, segment.p_filesz, segment.p_memsz - segment.p_filesz, segment.p_offset,
                              protection_of(segment), can_map(program, segment), 0);
    if (error != 0) return error;
    *pages += btopr(segment.p_memsz);
    if (segment.p_vaddr + segment.p_memsz > uintptr_t(env.ex_brkbase)) {
      env.ex_bssbase = reinterpret_cast<caddr_t>(segment.p_vaddr + segment.p_filesz);
      env.ex_brkbase = reinterpret_cast<caddr_t>(segment.p_vaddr + segment.p_memsz);
    }
  }
  setexecenv(&env);
  return 0;
}

// Where the program can read its own segment headers, or 0.
Elf32_Addr address_of_headers(const Program& program) {
  for (const Elf32_Phdr& segment : program.segments) {
    const Elf32_Off into = program.header().e_phoff - segment.p_offset;
    if (segment.p_type == PT_LOAD && into < segment.p_filesz) return segment.p_vaddr + into;
  }
  return 0;
}

}  // namespace

int elf_exec(vnode_t* vp, execa* uap, uarg_t* args, intpdata* intp, int, long* execsz, bool, const char*, cred* cr) {
  Program program{.vp = vp, .cr = cr};
  if (const int error = read_headers(program)) return error;

  // exec_args fills the first two entries, which point into the stack that it builds.
  auxv_t vector[] = {
      {},
      {},
      {AuxType::program_headers, address_of_headers(program)},
      {AuxType::program_header_size, program.header().e_phentsize},
      {AuxType::program_header_count, program.header().e_phnum},
      {AuxType::page_size, PAGESIZE},
      {AuxType::flags, uint32_t(at_flags)},
      {AuxType::entry, program.header().e_entry},
      {AuxType::capabilities, uint32_t(auxv_hwcap)},
      {AuxType::end, 0},
  };
  auxv_t* next = vector;
  args->auxsize = sizeof vector;
  args->to_model = DATAMODEL_32;
  args->entry = program.header().e_entry;
  const int status = exec_args(uap, args, intp, &next);
  if (status > 0) return status;

  proc_t* p = curproc();
  ScopeExit kill_caller{[p] { psignal(p, SIGKILL); }};
  if (status != 0 || copyout(vector, args->stackend, sizeof vector) != 0) return ENOMEM;
  if (const int error = map_segments(program, execsz)) return error;
  kill_caller.dismiss();

  static_assert(sizeof vector <= sizeof p->p_user.u_auxv);
  memset(p->p_user.u_auxv, 0, sizeof p->p_user.u_auxv);
  memcpy(p->p_user.u_auxv, vector, sizeof vector);
  return 0;
}

namespace {

execsw_t loader = {.exec_magic = ELFMAG, .exec_maglen = SELFMAG, .exec_func = elf_exec, .exec_core = elf_core};
modlexec linkage = {&mod_execops, "ELF programs", &loader};

}  // namespace

MODULE_LINKAGE(&linkage);
