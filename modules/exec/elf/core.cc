// The writer of ELF core files: a segment of notes about the process and its LWPs, then its memory.
//
// The other LWPs are held, so the address space and the list of LWPs keep still. Memory that is mapped read-only from a
// file, or from a device, gets a header but no contents.

#include <fs/vnode.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/proc/core.h>
#include <os/proc/cred.h>
#include <sparc/context.h>
#include <vm/as.h>
#include <vm/seg_vn.h>

#include "elf.h"

namespace {

constexpr size_t MAX_STRETCHES = 0xfffe;  // the count of headers has 16 bits, and the notes take one
constexpr size_t NOTE_ALIGN = 4;          // of a note's owner and contents in the file

template <typename Contents>
struct Note {
  Elf32_Nhdr header;
  char owner[round_up(sizeof CORE_NOTE_OWNER, NOTE_ALIGN)];
  Contents contents;

  void label(CoreNote kind) {
    header = {sizeof CORE_NOTE_OWNER, sizeof contents, raw(kind)};
    strcpy(owner, CORE_NOTE_OWNER);
  }
};

struct ProcessNotes {
  Note<CoreProcess> process;
  Note<auxv_t[AUXV_ENTRIES]> vector;
};

void describe_process(const proc_t* p, int sig, ProcessNotes& notes) {
  const cred_t* cr = curcred();
  notes.process.label(CoreNote::process);
  CoreProcess& process = notes.process.contents;
  process = {pid_of(p),  p->p_ppid, cr->cr_ruid,           cr->cr_uid, cr->cr_rgid,
             cr->cr_gid, sig,       curlwp()->lwp_siginfo, p->p_lwpcnt};
  strcpy(process.command, p->p_user.u_comm);
  strcpy(process.arguments, p->p_user.u_psargs);
  notes.vector.label(CoreNote::auxiliary_vector);
  memcpy(notes.vector.contents, p->p_user.u_auxv, sizeof p->p_user.u_auxv);
}

KmemBuffer<Note<CoreLwp>> describe_lwps(const proc_t* p) {
  auto notes = KmemBuffer<Note<CoreLwp>>::zeroed(p->p_lwpcnt);
  Note<CoreLwp>* note = notes.get();
  for (const kthread_t& t : ring<&kthread_t::t_forw>(curthread)) {
    lwp_wait_until_saved(&t);
    note->label(CoreNote::lwp);
    note->contents.id = t.t_tid;
    note->contents.held = t.t_hold;
    getgregs(t.t_lwp, note->contents.registers);
    note++;
  }
  return notes;
}

Prot protection_at(seg* sp, caddr_t address) {
  Prot prot;
  sp->s_ops->getprot(sp, address, 0, &prot);
  return prot;
}

bool is_worth_saving(seg* sp, caddr_t address, Prot prot) {
  if (sp->s_ops != &segvn_ops || !has(prot, Prot::read)) return false;
  vnode_t* file = nullptr;
  sp->s_ops->getvp(sp, address, &file);
  return has(prot, Prot::write) || file == nullptr || file->v_type != VREG;
}

Elf32_Phdr describe_stretch(seg* sp, caddr_t start, size_t size, Prot prot) {
  return {.p_type = PT_LOAD,
          .p_vaddr = reinterpret_cast<uintptr_t>(start),
          .p_filesz = is_worth_saving(sp, start, prot) ? size : 0,
          .p_memsz = size,
          .p_flags = (has(prot, Prot::read) ? PF_R : 0) | (has(prot, Prot::write) ? PF_W : 0) |
                     (has(prot, Prot::exec) ? PF_X : 0),
          .p_align = PAGESIZE};
}

// Calls `visit` for each run of pages with one protection.
template <typename Visit>
void for_each_stretch(as* space, Visit visit) {
  ReadGuard guard{space->a_lock};
  for (seg* sp : segments_of(space)) {
    for (caddr_t start = sp->s_base, end = start; start < seg_end(sp); start = end) {
      const Prot prot = protection_at(sp, start);
      while (end < seg_end(sp) && protection_at(sp, end) == prot) end += PAGESIZE;
      visit(describe_stretch(sp, start, end - start, prot));
    }
  }
}

// The first header is that of the notes, which follow the headers. Memory starts at the next page of the file.
KmemBuffer<Elf32_Phdr> lay_out(as* space, size_t notes_size) {
  size_t count = 0;
  for_each_stretch(space, [&](const Elf32_Phdr&) { count++; });
  auto headers = KmemBuffer<Elf32_Phdr>::zeroed(1 + min(count, MAX_STRETCHES));
  headers[0] = {.p_type = PT_NOTE,
                .p_offset = sizeof(Elf32_Ehdr) + headers.bytes(),
                .p_filesz = notes_size,
                .p_align = NOTE_ALIGN};

  Elf32_Off offset = round_up(headers[0].p_offset + notes_size, PAGESIZE);
  Elf32_Phdr* next = headers.begin() + 1;
  for_each_stretch(space, [&](Elf32_Phdr stretch) {
    if (next == headers.end()) return;
    stretch.p_offset = offset;
    offset += stretch.p_filesz;
    *next++ = stretch;
  });
  return headers;
}

Elf32_Ehdr file_header(size_t segment_count) {
  return {.e_ident = {ELFMAG[0], ELFMAG[1], ELFMAG[2], ELFMAG[3], ELFCLASS32, ELFDATA2MSB, EV_CURRENT},
          .e_type = ET_CORE,
          .e_machine = EM_SPARC,
          .e_version = EV_CURRENT,
          .e_phoff = sizeof(Elf32_Ehdr),
          .e_ehsize = sizeof(Elf32_Ehdr),
          .e_phentsize = sizeof(Elf32_Phdr),
          .e_phnum = Elf32_Half(segment_count)};
}

}  // namespace

int elf_core(vnode_t* vp, proc_t* p, cred_t* cr, rlim64_t limit, int sig) {
  ProcessNotes notes{};
  describe_process(p, sig, notes);
  const auto lwps = describe_lwps(p);
  const auto segments = lay_out(p->p_as, sizeof notes + lwps.bytes());
  const Elf32_Ehdr header = file_header(segments.count());

  const struct {
    const void* bytes;
    size_t size;
  } pieces[] = {
      {&header, sizeof header}, {segments.get(), segments.bytes()}, {&notes, sizeof notes}, {lwps.get(), lwps.bytes()}};
  offset_t offset = 0;
  for (const auto& piece : pieces) {
    if (const int error = core_write(vp, UIO_SYSSPACE, offset, piece.bytes, piece.size, limit, cr)) return error;
    offset += piece.size;
  }

  for (const Elf32_Phdr& segment : segments) {
    if (segment.p_type != PT_LOAD || segment.p_filesz == 0) continue;
    const auto start = reinterpret_cast<caddr_t>(segment.p_vaddr);
    // A mapping past the end of its file cannot be read. That leaves a hole, and is no reason to lose the stack.
    const int error = core_seg(p, vp, segment.p_offset, start, segment.p_filesz, limit, cr);
    if (error != 0 && error != EFAULT) return error;
  }
  return 0;
}
