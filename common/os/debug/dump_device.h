// The layout of a crash dump, and the buffered device that it is written to.
//
//   dump_start            header, in a page of its own
//   dump_ksyms            the symbol table, an ELF image
//   dump_map              a dump_mapping for each translation
//   dump_pfn              the number of each page frame dumped, ascending
//   dump_data             for each of them a length, and that many bytes: compressed, unless they are a whole page
//   size - 0x210000       the message log: a log_dump, a log_ctl and a text for each message
//   size - 0x10000        the header again, where it can be found without knowing dump_start
#pragma once

#include <abi/system.h>
#include <os/debug/dump.h>
#include <os/mem/kmem.h>

constexpr size_t DUMP_MARGIN = 0x10000;  // left alone at the start of the device; the second header's at its end
constexpr size_t DUMP_LOG_SIZE = 0x200000;

struct dumphdr {
  uint32_t dump_magic;
  uint32_t dump_version;
  DumpFlags dump_flags;
  uint32_t dump_wordsize;
  offset_t dump_start;
  offset_t dump_ksyms;
  offset_t dump_pfn;
  offset_t dump_map;
  offset_t dump_data;
  utsname_t dump_utsname;
  char dump_platform[SYS_NMLN];
  char dump_panicstring[200];
  time_t dump_crashtime;
  uint32_t dump_pageshift;
  uint32_t dump_pagesize;
  uint32_t dump_hashmask;  // for a reader's hash of the map
  uint32_t dump_nvtop;     // records in the map
  pgcnt_t dump_npages;
  uint32_t dump_ksyms_size;
  uint32_t dump_ksyms_csize;  // as stored
};
static_assert(sizeof(dumphdr) == 1832 && offsetof(dumphdr, dump_utsname) == 56 &&
              offsetof(dumphdr, dump_panicstring) == 1598 && offsetof(dumphdr, dump_crashtime) == 1800);

struct dump_mapping {
  struct as* as;
  void* va;
  pfn_t pfn;
};
static_assert(sizeof(dump_mapping) == 12);

struct log_dump {
  uint32_t ld_magic;  // 0 ends the log
  uint32_t ld_msgsize;
  uint32_t ld_csum;  // of the log_ctl
  uint32_t ld_msum;  // of the text
};
static_assert(sizeof(log_dump) == 16);

// All that a dump needs is allocated when its device is chosen, because a panic cannot allocate.
struct DumpSpace {
  dumphdr header;
  caddr_t dump_cmap;  // a page of addresses, to see one frame through
  char* dump_uebuf;   // the frame's contents, as far as they can be read
  char* dump_cbuf;    // and compressed
  pid_t* dump_pids;
  uint32_t* dump_bitmap;  // the frames to dump, numbered through phys_install
  pgcnt_t dump_bitmapsize;
};

extern DumpSpace* dump_space;  // null until the first dumpinit
extern offset_t dumpvp_size;
extern int dump_ioerr;  // the first error of the dump in progress

// Empties the buffer. What is written next goes to `offset`, and must end by `limit`.
void dumpvp_seek(offset_t offset, offset_t limit);
void dumpvp_write(const void* data, size_t len);
offset_t dumpvp_flush();  // pads to a page, and returns the new offset

// Tells the deadman that the dump is getting on.
inline void dump_made_progress() { write_once(dump_timeleft, dump_timeout); }
