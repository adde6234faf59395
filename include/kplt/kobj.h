// The object loader: links relocatable ELF files into the running kernel, keeps the symbols of the kernel and of every
// loaded module, and reads the files that configuration needs.
//
// Files come from the boot archive until the root file system is mounted, and from that afterwards. A module names the
// modules it needs in `char _depends_on[] = "misc/a drv/b"`.
#pragma once

#include <abi/elf.h>
#include <os/types.h>

struct modctl;
struct modinfo;
struct vnode;

// What the loader keeps of the kernel or of a loaded module: modctl::mod_mp.
struct module {
  Elf32_Ehdr hdr;
  char* text;  // code and constants
  size_t text_size;
  char* data;
  size_t data_size;

  const Elf32_Sym* symbols;  // their values are addresses
  size_t nsymbols;
  const char* strings;
  uint32_t* buckets;  // a hash of the names: symbol numbers, chained through `chains`
  uint32_t* chains;
  size_t nbuckets;
  void* ksyms;  // the module's segment of ksyms_arena
  size_t ksyms_size;
};

// An open file. Opening returns null on failure.
struct kobj_file;

// A file read a character at a time.
struct _buf {
  kobj_file* _file;
  char* _name;
  int _ln;  // the line number, which the reader keeps
  char* _base;
  size_t _size;
  char* _ptr;
  size_t _cnt;  // bytes left at _ptr
  size_t _off;  // of the next refill
  int _pushed;  // the character pushed back, or KOBJ_EOF
};
constexpr int KOBJ_EOF = -1;

extern "C" {

extern modctl modules;            // the head of the module list: the kernel itself, id 0
extern const char* default_path;  // the module directories, separated by blanks or colons
extern int fwmdebug;              // non-zero: moddebug may stop the machine before a module's _init

// Finds the kernel's symbols in the boot archive. Needs no allocator: call it first, so that a panic has names.
void kobj_init();
// From mod_setup(), once there is an allocator: hashes the kernel's symbols and enters them in ksyms_arena.
void kobj_sync();

// ---- Modules. The caller holds the record exclusively.

// Sets mod_mp and the text range, or leaves mod_mp null. A file that exists but is refused is reported with the cause.
void kobj_load_module(modctl* mp, bool use_path);
void kobj_unload_module(modctl* mp);
void kobj_getmodinfo(const module* object, modinfo* info);
// Whether the address lies in the module's text.
bool kobj_addrcheck(const module* object, uintptr_t addr);

// ---- Symbols. An address of 0 means that there is none.

uintptr_t kobj_lookup(const module* object, const char* name);
// In that module, or in the kernel if it is null.
uintptr_t kobj_getelfsym(const char* name, const module* object, size_t* size);
uintptr_t kobj_getsymvalue(const char* name, bool kernel_only);
// The symbol that holds the address, and the offset into it; or null. Serves in a panic and at any level.
const char* kobj_getsymname(uintptr_t addr, size_t* offset);

// ---- Files

// Copies the next of the names in *list, which blanks or colons separate, and moves *list past it. False at the end.
// A name that does not fit is skipped.
bool kobj_next_name(const char** list, char* name, size_t size);

kobj_file* kobj_open(const char* path);
// The bytes read, fewer at the end of the file; or -1.
ssize_t kobj_read(kobj_file* file, void* buffer, size_t size, size_t offset);
size_t kobj_size(const kobj_file* file);
void kobj_close(kobj_file* file);

_buf* kobj_open_file(const char* path);
// With `use_path`, a relative name is tried in each module directory.
_buf* kobj_open_path(const char* name, bool use_path);
void kobj_close_file(_buf* file);
// The next byte, 0 to 255, or KOBJ_EOF.
int kobj_getc(_buf* file);
// Takes one character back. KOBJ_EOF needs no pushing back, and may be.
inline void kobj_ungetc(_buf* file, int c) { file->_pushed = c; }

}  // extern "C"
