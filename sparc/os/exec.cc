// What exec needs to know of this processor: which programs it can run, and where their stack begins.

#include <kplt/trap.h>
#include <os/proc/proc.h>
#include <sparc/exec.h>

int auxv_hwcap;
int kauxv_hwcap;
int at_flags;

extern "C" {
int auxv_hwcap_mask;  // capabilities to keep from programs
int kauxv_hwcap_mask;
}

bool elfheadcheck(unsigned char data, Elf32_Half machine, Elf32_Word flags) {
  if (data != ELFDATA2MSB) return false;
  const Elf32_Word extensions = flags & EF_SPARC_EXT_MASK;
  switch (machine) {
    case EM_SPARC: return flags == 0;
    case EM_SPARC32PLUS: return (flags & EF_SPARC_32PLUS) != 0 && (extensions & ~at_flags) == 0;
    case EM_SPARCV9: return (extensions & ~(at_flags & ~EF_SPARC_32PLUS)) == 0;
    default: return false;
  }
}

void bind_hwcap() {
  auxv_hwcap = get_hwcap_flags(false) & ~auxv_hwcap_mask;
  kauxv_hwcap = get_hwcap_flags(true) & ~kauxv_hwcap_mask;
}

void exec_set_sp(size_t stksize) {
  klwp_t* lwp = curlwp();
  lwp->lwp_pcb.pcb_xregstat = XREGNONE;
  lwp->lwp_regs->r_o6 = uintptr_t(curproc()->p_usrstack) - stksize - sizeof(rwindow);
}
