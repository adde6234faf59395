// Shared memory whose translations are shared too.
//
// An object lives in an address space of its own; each attachment is a segment of a process that takes its translations
// from there. An object is either wholly made, locked and mapped from the start, or pageable.
#pragma once

#include <vm/seg.h>

struct anon_map;

enum class SptFlags : uint32_t { none = 0, pageable = 0x8000 };
KIVRA_FLAG_SET(SptFlags);

extern "C" {

// An attachment. The caller of segspt_shmattach fills in the first three.
struct shm_data {
  as* shm_sptas;
  anon_map* shm_amp;
  seg* shm_sptseg;
  size_t shm_softlockcnt;  // pages soft-locked, and lists in the page-lock cache; atomic
  bool* shm_vpage;         // of a pageable object: the pages that this attachment has locked in memory
  pgcnt_t shm_lckpgs;
};

extern const seg_ops segspt_ops;     // of an object
extern const seg_ops segspt_shmops;  // of an attachment
extern pgcnt_t segspt_minfree;       // locking shared memory leaves this much of availrmem
extern pgcnt_t spt_used;             // pages of the objects that are not pageable

// Makes an object of a map for which swap has been reserved. The map stays the caller's; a pageable one may be
// enlarged, with its reservation, to whole large pages. The object's address space is (*sptseg)->s_as.
int sptcreate(size_t size, seg** sptseg, anon_map* amp, Prot prot, SptFlags flags);
// Once nothing is attached.
void sptdestroy(as* space, anon_map* amp);

// For as_map(), with a shm_data.
int segspt_shmattach(seg* sp, void* args);

// How much of an attachment, from its base, has memory behind it.
size_t segspt_real_size(seg* attachment);
}
