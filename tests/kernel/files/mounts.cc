// Mounting from within the kernel, options and tags, and the switch of types.
#include <abi/stat.h>
#include <common/fs/calls/type_name.h>
#include <devices/devno.h>
#include <modules/modctl.h>
#include <os/lib/format.h>
#include <os/time/arith.h>
#include <os/time/clock.h>
#include <tests/kernel/messages.h>
#include <tests/kernel/threads.h>

#include "support.h"

// These tests mount a small counting file system, mostly on /mnt, and check what mounting,
// remounting, tagging and unmounting do to flags, options, locks and the table's time. `Counted`
// holds a mount for the length of a scope, while `CountfsControl` is used directly where a mount
// is to fail or to be ended by the test itself. Fields of that record make the file system refuse
// a mount or report stale directories, and count syncs and frees. The last two tests cover the
// table of types: the module behind an entry, and the copying of a type's name.
extern "C" timespec vfs_mnttab_mtime;

namespace {

// The text is in one static array, so the next call overwrites it; compare a result before asking
// for another.
const char* options_of(const vfs_t* vfsp) {
  static char text[OPTIONS_SIZE];
  CHECK_EQ(vfs_buildoptionstr(&vfsp->vfs_mntopts, text, sizeof text), 0);
  return text;
}

}  // namespace

TEST("a type without a list of options is given any, and they decide the flags") {
  Counted mounted{"colour=red,ro,nbmand,xattr,colour=blue"};
  // The second `colour` takes the place of the first instead of being added at the end, so the
  // order stays that of first appearance.
  CHECK_TEXT(mounted.options, "colour=blue,ro,nbmand,xattr");
  CHECK_EQ(mounted.vfs->vfs_flag, VfsFlags::read_only | VfsFlags::mandatory_locks | VfsFlags::attributes);
  CHECK_TEXT(mounted.vfs->vfs_resource, "counted");
  // `getvfs` hands back a hold, which `adopt` takes over and drops at the end of the statement; a
  // hold left behind would outlive the test.
  CHECK_EQ(Held<vfs_t>::adopt(getvfs(&mounted.vfs->vfs_fsid)).get(), mounted.vfs);
  CHECK(vfs_devismounted(mounted.vfs->vfs_dev) && rootvfs->vfs_nsubmounts == 1);
}

TEST("a remount that fails, for whatever reason, changes nothing and keeps no lock") {
  char wanted[OPTIONS_SIZE] = "rw,new";
  {
    Counted mounted{"ro,old"};
    // The file system itself refuses here, after the new options have been handed in, so the old
    // ones must still be in force afterwards.
    mounted.mount_error = EIO;
    CHECK_EQ(mount_countfs("/mnt", &mounted, wanted, MountFlags::remount), EIO);
    mounted.mount_error = 0;
    // A reader is enough to keep the remount out, and it fails with EBUSY instead of waiting,
    // which would hang this thread on its own lock.
    vfs_rlock_wait(mounted.vfs);
    CHECK_EQ(mount_countfs("/mnt", &mounted, wanted, MountFlags::remount), EBUSY);
    vfs_unlock(mounted.vfs);
    CHECK_EQ(mounted.vfs->vfs_flag, VfsFlags::read_only);
    CHECK_TEXT(options_of(mounted.vfs), "ro,old");

    // Success here also shows that neither failed attempt kept the lock. The new options replace
    // the old set outright, so read-only goes with `ro`.
    CHECK_EQ(mount_countfs("/mnt", &mounted, wanted, MountFlags::remount), 0);
    CHECK_EQ(mounted.vfs->vfs_flag, VfsFlags::none);
    // The flag asks for read-only while the text says `rw`; the contradiction is refused and the
    // options stay as they were.
    CHECK_EQ(mount_countfs("/mnt", &mounted, wanted, MountFlags::remount | MountFlags::read_only), EINVAL);
    CHECK_TEXT(options_of(mounted.vfs), "rw,new");
  }
  // A first mount that fails must leave /mnt belonging to the root file system.
  CountfsControl failing{.mount_error = ENXIO};
  CHECK_EQ(mount_countfs("/mnt", &failing, wanted), ENXIO);
  CHECK(failing.frees == 0 && look_up("/mnt")->v_vfsp == rootvfs);
}

TEST("a remount that turns mandatory locking on says so only once the file system has accepted it") {
  constexpr const char* REPORT = "domount: nbmand turned on via remounting /mnt";
  Counted mounted{"old"};
  char wanted[OPTIONS_SIZE] = "nbmand";
  // The refused remount has to come first: once the report is in the log, its absence could no
  // longer be checked.
  mounted.mount_error = EPERM;
  CHECK_EQ(mount_countfs("/mnt", &mounted, wanted, MountFlags::remount), EPERM);
  CHECK(!was_logged(REPORT));
  mounted.mount_error = 0;
  CHECK_EQ(mount_countfs("/mnt", &mounted, wanted, MountFlags::remount), 0);
  CHECK(was_logged(REPORT));
  CHECK_EQ(mounted.vfs->vfs_flag, VfsFlags::mandatory_locks);
}

TEST("tags are added and cleared, and every change moves the table's time on") {
  Counted mounted{"plain"};
  const major_t major = getmajor(mounted.vfs->vfs_dev);
  const minor_t minor = getminor(mounted.vfs->vfs_dev);
  // The device is right but /tmp is not where it is mounted, and in the next call the tag has the
  // name of an option already present; both are refused.
  CHECK_EQ(vfs_settag(major, minor, "/tmp", "tag", kcred), EINVAL);
  CHECK_EQ(vfs_settag(major, minor, "/mnt", "plain", kcred), EINVAL);
  CHECK_EQ(vfs_settag(major, minor, "/mnt", "tag", kcred), 0);
  CHECK_TEXT(options_of(mounted.vfs), "plain,tag");

  // The last change now lies 1000 seconds ahead of the clock, so a time merely copied from the
  // clock would go backwards.
  vfs_mnttab_mtime.tv_sec += 1000;  // as if the clock had been set back
  for (int change = 0; change < 3; change++) {
    timespec before, after;
    pollhead* head;
    vfs_mnttab_modtime(&before);
    // With the current time nothing has changed yet, so the caller is given a list to wait on.
    // After the change the same old time yields null, since there is already something to report.
    vfs_mnttab_poll(&before, &head);
    CHECK_EQ(head, &vfs_pollhd);
    // The tag is there only for the first of the three calls, but the later ones also succeed and
    // must also move the time on.
    CHECK_EQ(vfs_clrtag(major, minor, "/mnt", "tag", kcred), 0);
    vfs_mnttab_modtime(&after);
    vfs_mnttab_poll(&before, &head);
    CHECK(ts2hrt(&after) > ts2hrt(&before) && head == nullptr);
  }
  CHECK_TEXT(options_of(mounted.vfs), "plain");
}

TEST("a stale directory starts an open again, unless the open starts from it") {
  Counted mounted;
  VnodeRef vp;
  // Each stale answer uses up one of the three, so zero at the end means that the open started
  // again until the directories were good.
  mounted.stale_lookups = 3;
  CHECK_EQ(vn_open("/mnt/a/b", UIO_SYSSPACE, FileFlags::read, 0, vp.out(), CRCREAT, 0), 0);
  CHECK_EQ(mounted.stale_lookups, 0);
  mounted.stale_lookups = 3;
  // An open that starts from a given directory has no path by which to find that directory again,
  // so the stale answer ends it. The temporary hold on /mnt/a lasts until the call returns.
  CHECK_EQ(vn_openat("b", UIO_SYSSPACE, FileFlags::read, 0, vp.out(), CRCREAT, 0, look_up("/mnt/a").get()), ENOENT);
}

// The mount cannot go while anything holds its root.
TEST("a relative name with no current directory is not found, and the process's root is not kept") {
  Counted mounted;
  const VnodeRef root = look_up("/mnt");
  vnode_t* cdir = nullptr;
  vnode_t* rdir = root.get();
  // Each call trades the two locals with the process's directories, so a second call puts
  // everything back. No holds are taken or dropped, and `root` keeps the borrowed directory in
  // being meanwhile.
  const auto swap = [&] {
    user& area = curproc()->p_user;
    MutexGuard guard{p_lock(curproc())};
    area.u_cdir = std::exchange(cdir, area.u_cdir);
    area.u_rdir = std::exchange(rdir, area.u_rdir);
  };
  swap();
  VnodeRef found;
  const int error = lookupname("a", UIO_SYSSPACE, FOLLOW, nullptr, found.out());
  // The directories go back before the result is checked, so nothing but the one look-up runs
  // without a current directory.
  swap();
  CHECK_EQ(error, ENOENT);
}

TEST("removing the name of a removable mount unmounts it, after a sync") {
  vattr_t directory{.va_mask = AttrMask::type | AttrMask::mode, .va_type = VDIR, .va_mode = 0755};
  VnodeRef made;
  vn_create("/tmp/point", UIO_SYSSPACE, &directory, EXCL, Access::none, made.out(), CRMKDIR, FileFlags::none, 0);
  CountfsControl control{.removable = true};
  char options[OPTIONS_SIZE] = "";
  REQUIRE_EQ(mount_countfs("/tmp/point", &control, options), 0);
  // Asked to remove a directory, the call fails and the mount stays; removal as a file is what
  // unmounts it, and afterwards the name underneath is gone as well.
  CHECK_EQ(vn_remove("/tmp/point", UIO_SYSSPACE, RMDIRECTORY), ENOTDIR);
  CHECK_EQ(vn_remove("/tmp/point", UIO_SYSSPACE, RMFILE), 0);
  CHECK(control.syncs == 1 && control.frees == 1 && !look_up("/tmp/point"));
}

TEST("mounts come and go under threads that walk in and out of them") {
  volatile bool finished = false;
  in_parallel(4, [&](int who) {
    // `who` is part of both loop conditions, so thread 0 skips the walks and the others skip the
    // mounting. The walkers get past their loop once `finished` is set, so their own store to it
    // changes nothing.
    for (int walk = 0; who != 0 && !finished; walk++) {
      CHECK(look_up("/mnt/../mnt/../tmp"));
      if (walk % 8 == 0) delay(1);
    }
    for (int round = 0; who == 0 && round < 300; round++) {
      // The control record is on this thread's stack, so the round waits for the count of frees
      // before it ends; an unmount alone does not show that the file system has finished with the
      // record.
      CountfsControl control{};
      char options[OPTIONS_SIZE] = "";
      while (mount_countfs("/mnt", &control, options) == EBUSY) continue;
      while (unmount("/mnt") == EBUSY) continue;
      while (read_once(control.frees) == 0) continue;
    }
    finished = true;
  });
}

TEST("a type's module stays while it is mounted or referenced, and is loaded again on demand") {
  const int id = modload("fs", "countfs");
  {
    Counted mounted;
    CHECK_EQ(modunload(id), EBUSY);
  }
  auto type = Held<vfssw_t>::adopt(vfs_getvfssw("countfs"));
  // The bare pointer is still good after the reference is dropped, because the entry is a slot of
  // the `vfssw` table. Unloading clears its operations and leaves the slot, which the next mount
  // uses again.
  const vfssw_t* const entry = type.get();
  CHECK_EQ(modunload(id), EBUSY);
  type.reset();
  CHECK(modunload(id) == 0 && entry->vsw_vfsops == nullptr);
  Counted again;
  CHECK_EQ(again.vfs->vfs_fstype, entry - vfssw);
}

// The names of every length up to past the field, at every offset from a word boundary; each is followed by bytes that
// are not zero, which a copy that reads the word holding the NUL must not carry into the field.
TEST("a type's name goes into a status record cut to 15 bytes, and nothing after it goes too") {
  constexpr size_t FIELD = FSTYPE_NAME_SIZE;
  for (size_t offset = 0; offset < 8; offset++) {
    for (size_t length = 0; length <= FIELD + 4; length++) {
      // With a field of 16 bytes the longest name is 20, so offset 7 needs 7 + 20 + 1 = 28 of the
      // 40 bytes, and filler is left after the NUL.
      alignas(8) char source[40];
      memset(source, 0x5a, sizeof source);
      for (size_t n = 0; n < length; n++) source[offset + n] = static_cast<char>('a' + n);
      source[offset + length] = '\0';
      alignas(8) char field[FIELD];
      // The filler differs from zero and from the source's, so a byte that was never written shows
      // up as well as one copied from beyond the name.
      memset(field, 0xee, sizeof field);
      put_type_name(field, source + offset);

      // The rest of the field must be zeros: a name of 18 letters leaves 'a' to 'o' and one NUL,
      // and an empty name leaves 16 zeros.
      char expected[FIELD] = {};
      for (size_t n = 0; n < length && n < FIELD - 1; n++) expected[n] = static_cast<char>('a' + n);
      char row[32];
      snprintf(row, sizeof row, "length %u at offset %u", unsigned(length), unsigned(offset));
      CHECK(memcmp(field, expected, FIELD) == 0, row);
    }
  }
}
