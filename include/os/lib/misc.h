// Small services for drivers and the platform that belong to no larger family.
#pragma once

#include <os/types.h>

struct proc;
struct memlist;

constexpr size_t ETHER_ADDRESS_SIZE = 6;

struct ether_addr {
  uint8_t ether_addr_octet[ETHER_ADDRESS_SIZE];
};

// Raster operations of a frame buffer.
struct pixrectops {
  int (*pro_rop)();
  int (*pro_putcolormap)();
  int (*pro_putattributes)();
  int (*pro_nop)();
};

extern "C" {

int nodev();    // ENXIO
int nulldev();  // 0

bool cmpldev(uint32_t* dst, dev_t dev);
dev_t expldev(uint32_t dev32);
major_t getudev();  // an unused major number, or -1

uint32_t umin(uint32_t a, uint32_t b);
uint32_t umax(uint32_t a, uint32_t b);

void hot_patch_kernel_text(caddr_t addr, uint32_t value, size_t size);
void report_stack_exec(proc* p, caddr_t addr);
bool address_in_memlist(const memlist* list, uint64_t addr, size_t size);
extern int noexec_user_stack_log;

// A store where a module can leave a word, under a name, for its next incarnation.
void space_init();  // after mod_setup
int space_store(const char* key, uintptr_t value);
uintptr_t space_fetch(const char* key);
void space_free(const char* key);

// The first hint becomes the machine's address. False while none is known.
bool localetheraddr(const ether_addr* hint, ether_addr* result);
char* ether_sprintf(const ether_addr* addr);  // in a static buffer

extern const pixrectops mem_ops;
int mem_rop();
int mem_putcolormap();
int mem_putattributes();

}  // extern "C"
