// The operations on names. The name cache holds every answer but those for "." and "..", absent names included, and
// changes only under tree_lock.
//
// The last hold on an inode without links frees its blocks, so holds are declared before the lock and outlive it.
#include <fs/dnlc.h>
#include <os/lib/string.h>

#include "ext2.h"

namespace ext2 {
namespace {

// A directory made here starts with 2 links and gains one for each directory in it, so it can hold
// 31998 of them.
constexpr uint32_t LINKS_MAX = 32000;

// Null in the cache: the name is absent.
bool find_cached(Inode& directory, const char* name, VnodeRef& found) {
  found.reset(dnlc_lookup(&directory.vnode, name, nullptr));
  // True with a null `found` is an answer too: the name is known to be absent. False means that
  // the cache cannot tell and the disk has to be searched.
  if (found.get() != &negative_cache_vnode) return static_cast<bool>(found);
  found.reset();
  return true;
}

// tree_lock is held.
int find(Inode& directory, const char* name, VnodeRef& found) {
  // An empty name stands for the directory itself, as "." does.
  if (name[0] == '\0' || strings_equal(name, ".")) {
    found = VnodeRef::share(&directory.vnode);
    return 0;
  }
  // A removed directory may still be held by someone. Nothing can be found in it, not even "..",
  // and nothing more is cached for it.
  if (directory.links == 0) return ENOENT;
  if (find_cached(directory, name, found)) return found ? 0 : ENOENT;

  InodeNumber number;
  int error = find_entry(directory, name, &number);
  if (error == 0) error = get_inode(*directory.volume, number, found);
  // Only ".." gets this far. It returns before the check below, which would refuse the root, a
  // proper parent, and before its answer could be cached.
  if (is_dot_or_dot_dot(name)) return error == 0 && found->v_type != VDIR ? EIO : error;
  // No ordinary name may lead to its own directory or to the root. Only a damaged disk has one,
  // and following it would go round in a circle.
  if (error == 0 && (found.get() == &directory.vnode || vn_is_root(found.get()))) return EIO;
  // Only a definite answer is cached. After any other error the next search goes to the disk
  // again.
  if (error == 0 || error == ENOENT)
    dnlc_enter(&directory.vnode, name, found ? found.get() : &negative_cache_vnode, nullptr);
  return error;
}

int check_search(const Inode& directory, cred_t* cr) {
  return is_directory(directory) ? directory.owner.check_access(&directory.vnode, Access::execute, cr) : ENOTDIR;
}

// A directory without links has been removed, and a name entered in it would be lost with it.
int check_change(const Inode& directory, cred_t* cr) {
  return directory.links != 0 ? directory.owner.check_access(&directory.vnode, Access::write, cr) : ENOENT;
}

// On EEXIST, `existing` is what has the name.
int check_new_name(Inode& directory, const char* name, cred_t* cr, VnodeRef& existing) {
  // Returns 0 if the name is free. Write access is checked only then, so a name that is taken
  // gives EEXIST even in a directory that the caller may not change.
  if (int error = check_search(directory, cr)) return error;
  const int error = find(directory, name, existing);
  return error == 0 ? EEXIST : error == ENOENT ? check_change(directory, cr) : error;
}

int find_removable(Inode& directory, const char* name, cred_t* cr, VnodeRef& found) {
  if (int error = check_search(directory, cr)) return error;
  if (is_dot_or_dot_dot(name)) return EINVAL;
  if (int error = find(directory, name, found)) return error;
  if (int error = check_change(directory, cr)) return error;
  return directory.owner.check_removal(inode_of(found.get()).owner, cr);
}

int enter(Inode& directory, const char* name, Inode& inode, cred_t* cr) {
  // The disk comes first, so that the cache never names an entry that could not be added. The
  // update replaces the "absent" that the search for the name left behind. Counting the link is
  // left to the caller.
  if (int error = add_entry(directory, name, inode.number, cr)) return error;
  dnlc_update(&directory.vnode, name, &inode.vnode, nullptr);
  return 0;
}

int take_out(Inode& directory, const char* name) {
  // The cache comes first: if the disk then fails, only a cached answer is lost, and the next
  // search reads the entry again. Number 0 clears the entry.
  dnlc_remove(&directory.vnode, name);
  return change_entry(directory, name, 0);
}

// A directory counts its name, its own "." and the ".." of each directory in it.
void count_lost_name(Inode& directory, Inode& inode) {
  if (is_directory(inode)) {
    // The directory's own two links are kept even if the count on the disk was too low.
    if (directory.links > 2) add_links(directory, -1);
    dnlc_purge_vp(&inode.vnode);
  }
  // A directory loses all its links at once: removing an empty one takes it from 2 to 0, and its
  // parent from 3 to 2. The cast is needed to negate an unsigned count.
  add_links(inode, is_directory(inode) ? -static_cast<int>(inode.links) : -1);
}

int set_link_text(Inode& inode, const char* text, cred_t* cr) {
  const size_t length = strlen(text);
  if (length == 0) return ENOENT;  // the format has no empty link
  // A shorter text lies in the inode, in place of the pointers, without its final null. In ext2
  // these are 15 pointers of 4 bytes, so 59 characters fit and 60 take a block.
  if (length >= sizeof inode.disk.pointers) return append_block(inode, text, length, length, cr);
  MutexGuard guard{inode.lock};
  memcpy(inode.disk.pointers, text, length);
  inode.size = length;
  return 0;
}

// Makes an inode and names it. On EEXIST, `made` is the one that has the name.
int make_named(Inode& directory, const char* name, const vattr_t& wanted, const char* link_text, cred_t* cr,
               VnodeRef& made) {
  WriteGuard guard{directory.volume->tree_lock};
  if (int error = check_new_name(directory, name, cr, made)) return error;
  if (wanted.va_type == VDIR && directory.links >= LINKS_MAX) return EMLINK;
  if (int error = make_inode(directory, wanted, cr, made)) return error;

  Inode& inode = inode_of(made.get());
  // The new inode has no links until its name is entered, so a failure needs no undoing here: it
  // is freed when the caller lets go of `made`.
  if (int error = is_directory(inode) ? start_directory(inode, directory.number, cr) : 0) return error;
  if (int error = link_text != nullptr ? set_link_text(inode, link_text, cr) : 0) return error;
  if (int error = enter(directory, name, inode, cr)) return error;
  add_links(inode, is_directory(inode) ? 2 : 1);
  if (is_directory(inode)) add_links(directory, 1);
  return 0;
}

// A directory cannot be moved into itself. On a damaged disk the way up may go round in a circle.
int check_not_within(const Inode& ancestor, Inode& directory) {
  auto vp = VnodeRef::share(&directory.vnode);
  // No way up can pass through more directories than the volume has inodes, so a longer one must
  // be a circle.
  for (uint32_t steps = 0; steps < directory.volume->super.inodes; steps++) {
    if (vp.get() == &ancestor.vnode) return EINVAL;
    if (vn_is_root(vp.get())) return 0;
    VnodeRef parent;
    if (int error = find(inode_of(vp.get()), "..", parent)) return error;
    vp = std::move(parent);
  }
  return EIO;
}

// Checks everything that can be checked before the first change, as nothing is rolled back
// afterwards. The holds are members, so they outlive the lock that run() takes.
class Rename : Immovable {
 public:
  Rename(Inode& source, Inode& target, cred_t* cr) : source_{source}, target_{target}, cred_{cr} {}

  int run(const char* old_name, const char* new_name) {
    WriteGuard guard{source_.volume->tree_lock};
    if (int error = find_removable(source_, old_name, cred_, moved_)) return error;
    if (int error = check_search(target_, cred_)) return error;
    if (is_dot_or_dot_dot(new_name)) return EINVAL;
    // ENOENT leaves `victim_` null, which from here on means that the new name is free.
    if (int error = find(target_, new_name, victim_); error != 0 && error != ENOENT) return error;
    // Both names already lead to the same inode. That counts as success, and both stay.
    if (victim_.get() == moved_.get()) return 0;
    if (int error = check_change(target_, cred_)) return error;
    if (int error = changes_parent() ? check_move() : 0) return error;
    if (int error = victim_ ? check_replacement() : 0) return error;

    MountPointGuard moved_not_mounted_on;
    MountPointGuard victim_not_mounted_on;
    if (int error = moved_not_mounted_on.enter(moved_.get())) return error;
    if (int error = victim_ ? victim_not_mounted_on.enter(victim_.get()) : 0) return error;
    return carry_out(old_name, new_name);
  }

 private:
  Inode& moved() const { return inode_of(moved_.get()); }
  Inode& victim() const { return inode_of(victim_.get()); }
  bool changes_parent() const { return is_directory(moved()) && &source_ != &target_; }

  int check_move() const {
    // A replaced directory gives up its link to the target, so only a move to a free name raises
    // the count.
    if (!victim_ && target_.links >= LINKS_MAX) return EMLINK;
    if (int error = check_not_within(moved(), target_)) return error;
    // Moving a directory rewrites its "..", which is a change to the directory itself.
    return moved().owner.check_access(moved_.get(), Access::write, cred_);
  }

  int check_replacement() const {
    if (int error = target_.owner.check_removal(victim().owner, cred_)) return error;
    if (is_directory(victim()) != is_directory(moved())) return is_directory(victim()) ? EISDIR : ENOTDIR;
    return is_directory(victim()) ? check_empty(victim()) : 0;
  }

  // The new name comes first and is counted, so that a failure half-way leaves two names rather than none.
  int carry_out(const char* old_name, const char* new_name) {
    // change_entry() leaves the cache alone, so the old answer, be it the victim or "absent", has
    // to go first.
    dnlc_remove(&target_.vnode, new_name);
    if (int error =
            victim_ ? change_entry(target_, new_name, moved().number) : enter(target_, new_name, moved(), cred_)) {
      return error;
    }
    // A file with one link goes to 2 here and back to 1 at the end. If a step between fails, the
    // count still covers both names.
    add_links(moved(), 1);
    if (victim_) count_lost_name(target_, victim());
    if (changes_parent()) {
      // The ".." entry is never cached, so only the disk needs changing. The link it stands for
      // then passes from the old parent to the new one.
      if (int error = change_entry(moved(), "..", target_.number)) return error;
      add_links(target_, 1);
      if (source_.links > 2) add_links(source_, -1);
    }
    if (int error = take_out(source_, old_name)) return error;
    add_links(moved(), -1);
    return 0;
  }

  Inode& source_;
  Inode& target_;
  cred_t* const cred_;
  VnodeRef moved_;
  VnodeRef victim_;
};

}  // namespace

int lookup(vnode_t* directory, const char* name, vnode_t** result, pathname_t*, LookupFlags, vnode_t*, cred_t* cr) {
  Inode& parent = inode_of(directory);
  if (int error = check_search(parent, cr)) return error;
  VnodeRef found;
  ReadGuard guard{parent.volume->tree_lock};
  if (int error = find(parent, name, found)) return error;
  // The hold in `found` keeps the inode from here on, without the lock.
  guard.unlock();
  return deliver_vnode(std::move(found), result, cr);
}

int create_file(vnode_t* directory, const char* name, vattr_t* wanted, vcexcl exclusive, Access access,
                vnode_t** result, cred_t* cr, FileFlags) {
  if (wanted->va_type == VNON || wanted->va_type == VDIR || wanted->va_type == VLNK) return EINVAL;
  VnodeRef vp;
  const int error = make_named(inode_of(directory), name, *wanted, nullptr, cr, vp);
  // The name being taken is not yet a failure: `vp` is then the existing file, and reuse_file()
  // settles the outcome.
  if (error == EEXIST) return reuse_file(std::move(vp), *wanted, exclusive, access, result, cr);
  return error != 0 ? error : deliver_vnode(std::move(vp), result, cr);
}

int make_directory(vnode_t* directory, const char* name, vattr_t* wanted, vnode_t** result, cred_t* cr) {
  VnodeRef vp;
  const int error = make_named(inode_of(directory), name, *wanted, nullptr, cr, vp);
  if (error == 0) *result = vp.hand_over();
  return error;
}

int make_symlink(vnode_t* directory, const char* name, vattr_t* wanted, const char* target, cred_t* cr) {
  VnodeRef vp;
  return make_named(inode_of(directory), name, *wanted, target, cr, vp);
}

int make_link(vnode_t* directory, vnode_t* vp, const char* name, cred_t* cr) {
  vp = underlying(vp);
  if (vp->v_vfsp != directory->v_vfsp) return EXDEV;
  // A directory has a single "..", and check_not_within() relies on there being one way up.
  if (vp->v_type == VDIR) return EPERM;

  Inode& parent = inode_of(directory);
  Inode& inode = inode_of(vp);
  VnodeRef existing;
  WriteGuard guard{parent.volume->tree_lock};
  if (int error = check_new_name(parent, name, cr, existing)) return error;
  // A file whose last name is gone lives only until its last hold is dropped, and cannot be named
  // again. The lock keeps remove_file() from taking that name between this check and the new link.
  if (inode.links == 0 || inode.links >= LINKS_MAX) return inode.links == 0 ? ENOENT : EMLINK;
  if (int error = enter(parent, name, inode, cr)) return error;
  add_links(inode, 1);
  return 0;
}

int remove_file(vnode_t* directory, const char* name, cred_t* cr) {
  Inode& parent = inode_of(directory);
  VnodeRef vp;
  WriteGuard guard{parent.volume->tree_lock};
  if (int error = find_removable(parent, name, cr, vp)) return error;
  if (vp->v_type == VDIR) return EPERM;
  if (vp->v_vfsmountedhere != nullptr) return EBUSY;
  if (int error = take_out(parent, name)) return error;
  count_lost_name(parent, inode_of(vp.get()));
  return 0;
}

int remove_directory(vnode_t* directory, const char* name, vnode_t* current_directory, cred_t* cr) {
  Inode& parent = inode_of(directory);
  VnodeRef vp;
  WriteGuard guard{parent.volume->tree_lock};
  if (int error = find_removable(parent, name, cr, vp)) return error;
  if (vp->v_type != VDIR) return ENOTDIR;
  if (vp.get() == current_directory) return EINVAL;

  MountPointGuard not_mounted_on;
  if (int error = not_mounted_on.enter(vp.get())) return error;
  // The lock is held from this check until the entry is gone, so nothing can be added to the
  // directory in between.
  if (int error = check_empty(inode_of(vp.get()))) return error;
  if (int error = take_out(parent, name)) return error;
  count_lost_name(parent, inode_of(vp.get()));
  return 0;
}

int rename(vnode_t* from, const char* old_name, vnode_t* to, const char* new_name, cred_t* cr) {
  // Inode numbers mean something only within their own volume. Both directories being in one also
  // lets a single tree_lock cover the whole change.
  return from->v_vfsp == to->v_vfsp ? Rename{inode_of(from), inode_of(to), cr}.run(old_name, new_name) : EXDEV;
}

}  // namespace ext2
