// The tables of the pseudo-terminal drivers.
//
// ptms_lock guards the table of pairs and comes before a pair's pt_lock.
#pragma once

#include <streams/tty.h>

struct dev_info;
struct proc;
struct vnode;

enum class PairState : uint16_t { none = 0, locked = 0x1, master_open = 0x2, subsidiary_open = 0x4 };
KIVRA_FLAG_SET(PairState);

// A pair of the STREAMS pseudo-terminal drivers.
struct pt_ttys {
  queue_t* ptm_rdq;
  queue_t* pts_rdq;
  mblk_t* pt_nullmsg;
  pid_t pt_pid;  // who allocated it
  minor_t pt_minor;
  int pt_refcnt;
  PairState pt_state;
  kcondvar_t pt_cv;
  kmutex_t pt_lock;  // guards pt_state
};

// A pair of the older driver, whose controlling side is not a stream.
struct pty {
  int pt_flags;
  mblk_t* pt_stuffqfirst;
  mblk_t* pt_stuffqlast;
  int pt_stuffqlen;
  tty_common_t pt_ttycommon;
  bufcall_id_t pt_wbufcid;
  proc* pt_selr;
  proc* pt_selw;
  proc* pt_sele;
  dev_t pt_sdev;
  vnode* pt_vnode;
  int16_t pt_pgrp;
  uint8_t pt_send;
  uint8_t pt_ucntl;
  kmutex_t ptc_lock;
  kcondvar_t pt_cv_flags;
  kcondvar_t pt_cv_readq;
  kcondvar_t pt_cv_writeq;
};

extern "C" {

extern pty* pty_softc;
extern int npty;

extern kmutex_t ptms_lock;
extern size_t ptms_nslots;
extern size_t ptms_inuse;
extern uint32_t pt_cnt;
extern uint32_t pt_max_pty;

// Called by space_init.
void pty_initspace();

// Before any of the others; harmless when repeated.
void ptms_init();
// A locked pair whose master side is open, or null at the limit.
pt_ttys* pt_ttys_alloc();
// Clears state bits, and frees the pair when neither side is open.
void ptms_close(pt_ttys* pt, PairState bits);
// The caller holds ptms_lock over the call and its use of the pair.
pt_ttys* ptms_minor2ptty(minor_t minor);
int ptms_create_pts_nodes(dev_info* dip);
int ptms_destroy_pts_nodes(dev_info* dip);

}  // extern "C"
