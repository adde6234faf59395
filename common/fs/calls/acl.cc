// Access-control lists. A user sees one sorted array: the file's own entries, then a directory's default entries.
#include <fs/acl.h>

#include "local.h"

namespace {

// Counts, reads and replaces a file's access-control list, by path in acl and by descriptor in
// facl. Both go through cacl, which picks the operation and answers ENOSYS when the file system
// has no hook for it. The file system deals in two lists, own and default entries: reading sorts
// each and writes them out back to back, while setting sorts the user's single array and cuts it
// in two. The helpers return an error number and leave any count in `result`; only acl and facl
// set errno.
constexpr int ACL_ENTRIES_MIN = 3;
constexpr int ACL_ENTRIES_MAX = 2048;

void sort_entries(aclent_t* entries, int count) { ksort(entries, count, sizeof(aclent_t), cmp2acls); }

int count_entries(vnode_t* vp, int* total) {
  AclResult lists{AclMask::count | AclMask::default_count};
  const int error = vp->v_op->vop_getsecattr(vp, &lists, 0, curcred());
  *total = lists.vsa_aclcnt + lists.vsa_dfaclcnt;
  return error;
}

int get_entries(vnode_t* vp, int room, UserPtr<aclent_t> buffer, int* total) {
  if (room < ACL_ENTRIES_MIN) return EINVAL;
  if (!buffer) return EFAULT;
  AclResult lists{AclMask::entries | AclMask::count | AclMask::default_entries | AclMask::default_count};
  if (int error = vp->v_op->vop_getsecattr(vp, &lists, 0, curcred())) return error;
  *total = lists.vsa_aclcnt + lists.vsa_dfaclcnt;
  // Nothing is written unless both lists fit: 5 own and 4 default entries with room for 8 give
  // ENOSPC.
  if (*total > room) return ENOSPC;

  sort_entries(lists.vsa_aclentp, lists.vsa_aclcnt);
  sort_entries(lists.vsa_dfaclentp, lists.vsa_dfaclcnt);
  if (int error = buffer.write(lists.vsa_aclentp, lists.vsa_aclcnt)) return error;
  return lists.vsa_dfaclcnt != 0 ? (buffer + lists.vsa_aclcnt).write(lists.vsa_dfaclentp, lists.vsa_dfaclcnt) : 0;
}

int set_entries(vnode_t* vp, int count, UserPtr<aclent_t> buffer) {
  if (count < ACL_ENTRIES_MIN || count > ACL_ENTRIES_MAX) return EINVAL;
  if (!buffer) return EFAULT;
  KmemBuffer<aclent_t> entries(count);
  if (int error = buffer.read(entries.get(), count)) return error;
  sort_entries(entries.get(), count);

  // The split relies on the sort above: a_type is its first key, and the types with the inherited
  // bit must compare higher than the rest. If the last 2 of 6 entries are inherited, `own` stops
  // at 4 and the default list starts at entries[4].
  int own = 0;
  while (own < count && !has(entries[own].a_type, AclType::inherited)) own++;
  vsecattr_t lists;
  if (own != 0) lists = {.vsa_mask = AclMask::entries, .vsa_aclcnt = own, .vsa_aclentp = entries.get()};
  // A part without entries stays out of the mask instead of being passed as an empty list.
  if (own != count) {
    if (vp->v_type != VDIR) return ENOTDIR;
    lists.vsa_mask |= AclMask::default_entries;
    lists.vsa_dfaclcnt = count - own;
    lists.vsa_dfaclentp = &entries[own];
  }
  VnodeGuard guard{vp, VnodeLock::writer};
  return vp->v_op->vop_setsecattr(vp, &lists, 0, curcred());
}

int cacl(AclCommand command, int count, UserPtr<aclent_t> buffer, vnode_t* vp, int* result) {
  switch (command) {
    case AclCommand::count: return vp->v_op->vop_getsecattr != nullptr ? count_entries(vp, result) : ENOSYS;
    case AclCommand::get: return vp->v_op->vop_getsecattr != nullptr ? get_entries(vp, count, buffer, result) : ENOSYS;
    case AclCommand::set: return vp->v_op->vop_setsecattr != nullptr ? set_entries(vp, count, buffer) : ENOSYS;
  }
  return EINVAL;
}

template <typename T>
int compare(T a, T b) {
  return (a > b) - (a < b);
}

}  // namespace

int cmp2acls(const void* first, const void* second) {
  const auto& a = *static_cast<const aclent_t*>(first);
  const auto& b = *static_cast<const aclent_t*>(second);
  if (a.a_type != b.a_type) return compare(a.a_type, b.a_type);
  return a.a_id != b.a_id ? compare(a.a_id, b.a_id) : compare(a.a_perm, b.a_perm);
}

// A Shell sort: it needs no memory and no stack.
void ksort(void* base, int count, size_t size, int (*order)(const void*, const void*)) {
  if (base == nullptr) return;
  // Elements are swapped as whole 32-bit words, so `size` must be a multiple of four; the odd
  // bytes of any other size would stay behind.
  const size_t words = size / sizeof(uint32_t);
  const auto element = [=](int index) { return static_cast<uint32_t*>(base) + index * words; };
  for (int gap = count / 2; gap > 0; gap /= 2) {
    for (int next = gap; next < count; next++) {
      // Only a result of exactly 1 swaps, so `order` may not return just any positive number;
      // cmp2acls gets its 1 from compare. For 6 elements the gaps are 3 and then 1, and the pass
      // with gap 1 is a plain insertion sort.
      for (int i = next - gap; i >= 0 && order(element(i), element(i + gap)) == 1; i -= gap) {
        for (size_t word = 0; word < words; word++) std::swap(element(i)[word], element(i + gap)[word]);
      }
    }
  }
}

int acl(UserPath path, AclCommand command, int count, UserPtr<aclent_t> entries) {
  if (!path) return set_errno(EINVAL);
  int result = 0;
  const int error =
      Target::named(path).try_apply([&](vnode_t* vp, cred_t*) { return cacl(command, count, entries, vp, &result); });
  return error != 0 ? set_errno(error) : result;
}

int facl(int fd, AclCommand command, int count, UserPtr<aclent_t> entries) {
  FileRef file{fd};
  if (!file || has(file->f_flag, FileFlags::revoked)) return set_errno(EBADF);
  int result = 0;
  const int error = cacl(command, count, entries, file->f_vnode, &result);
  return error != 0 ? set_errno(error) : result;
}
