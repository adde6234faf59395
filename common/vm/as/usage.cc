// How much memory an address space uses.
#include <fs/vnode.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/proc/cred.h>
#include <vm/as.h>
#include <vm/seg_dev.h>
#include <vm/seg_vn.h>

namespace {

constexpr uint32_t ALL_OF_MEMORY = 0x8000;

// A mapping that runs past the end of its file counts only as far as the file goes.
size_t file_mapping_size(seg* sp, vnode_t* vp) {
  vattr_t attributes{.va_mask = AttrMask::size};
  if (vp->v_op->vop_getattr(vp, &attributes, AttrFlags::hint, curcred()) != 0) return sp->s_size;
  const u_offset_t offset = sp->s_ops->getoffset(sp, sp->s_base);
  if (attributes.va_size < offset) return 0;
  return min<u_offset_t>(sp->s_size, round_up(attributes.va_size - offset, PAGESIZE));
}

size_t virtual_size(seg* sp) {
  if (sp->s_ops == &segdev_ops) {
    return has(sp->s_ops->gettype(sp, sp->s_base), MapFlags::shared | MapFlags::priv) ? sp->s_size : 0;
  }
  if (sp->s_ops != &segvn_ops) return sp->s_size;
  const auto* svd = static_cast<const segvn_data*>(sp->s_data);
  if (svd->vp != nullptr && svd->vp->v_type == VREG) return file_mapping_size(sp, svd->vp);
  return has(svd->flags, MapFlags::no_reserve) ? svd->swresv : sp->s_size;
}

}  // namespace

size_t rm_assize(as* space) {
  if (space == nullptr || space == &kas) return 0;
  size_t size = 0;
  for (seg* sp : segments_of(space)) size += virtual_size(sp);
  return size;
}

pgcnt_t rm_asrss(as* space) { return space == nullptr || space == &kas ? 0 : btop(hat_get_mapped_size(space->a_hat)); }

uint16_t rm_pctmemory(as* space) { return uint64_t{rm_asrss(space)} * ALL_OF_MEMORY / total_pages; }
