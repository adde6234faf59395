// The machine's one locality group. All memory is equally close to every processor, so a thread's home never matters
// to the dispatcher; the group exists to be reported, and to keep its load.
#include <kplt/boot.h>
#include <kplt/lgrp.h>
#include <kplt/memory.h>

#include "queues.h"

namespace {

constexpr lgrp_id_t ROOT_GROUP = 0;
constexpr int LOAD_SHIFT = 16;
constexpr int LOAD_MEMORY = 16;  // samples of one processor over which the load is averaged

lgrp_t root_group{.lgrp_id = ROOT_GROUP, .lgrp_cpu = nullptr, .lgrp_plathand = 0};
lpl_t root_load{.lpl_loadavg = 0, .lpl_ncpu = 0, .lpl_lgrpid = ROOT_GROUP};

}  // namespace

int nlgrps = 1;
int nlgrpsmax = 1;
lgrp_t* lgrp_table[] = {&root_group};
lgrp_t* lgrp_root = &root_group;
uint32_t lgrp_gen;

void lgrp_init() {
  cp_default.cp_lgrploads = &root_load;
  cp_default.cp_lgrpset = uint64_t{1} << ROOT_GROUP;
}

// The one group has been the root from the start: there is no level to put above it.
void lgrp_root_init() { ASSERT(root_load.lpl_ncpu == ncpus_online); }

void lgrp_add_cpu(cpu_t* cp) {
  ring_insert<&cpu_t::cpu_next_lgrp>(root_group.lgrp_cpu, cp);
  root_load.lpl_ncpu++;
  lgrp_gen++;
}

void lgrp_remove_cpu(cpu_t* cp) {
  ring_remove<&cpu_t::cpu_next_lgrp>(root_group.lgrp_cpu, cp);
  root_load.lpl_ncpu--;
  lgrp_gen++;
}

lpl_t* lgrp_choose(kthread_t*, cpupart_t* part) { return &part->cp_lgrploads[ROOT_GROUP]; }

void lgrp_move_thread(kthread_t* t, lpl_t* home, bool) { t->t_lpl = home; }

lgrp_id_t lgrp_home_id(const kthread_t* t) { return t->t_lpl != nullptr ? t->t_lpl->lpl_lgrpid : ROOT_GROUP; }

void lgrp_loadavg(lpl_t* load, int threads, bool age) {
  const int samples = LOAD_MEMORY * load->lpl_ncpu;
  if (age) load->lpl_loadavg -= load->lpl_loadavg / samples;
  load->lpl_loadavg += threads * ((1 << LOAD_SHIFT) / samples);
}

pgcnt_t lgrp_mem_size(lgrp_id_t, LgrpMemory which) { return which == LgrpMemory::free ? freemem : physinstalled; }

// In arbitrary units, of which only the order means anything.
int lgrp_plat_latency(uintptr_t, uintptr_t) { return 0; }
