// Path names, the calls that change them, and mounts.
#include <user/lib/clocks.h>
#include <user/lib/memory.h>

#include "support.h"

namespace {

// One call's source text, what it gave and what it should give. The result is already computed
// when the row is built, so a row holds no call still to be made.
struct Row {
  const char* name;
  int result;
  int expected;
};
// The call's text becomes the label of a failure. Elements of a braced list are evaluated from
// left to right, so a list of rows is also a script: a row may rely on what the rows before it
// did.
#define ROW(call, expected) \
  Row { #call, call, expected }

// By the time this body runs, the calls of all its rows have been made. A mismatch is therefore
// reported after the whole script has run, and later rows have seen the state that the mismatched
// call left.
void check(std::initializer_list<Row> rows) {
  for (const Row& row : rows) CHECK_EQ(row.result, row.expected, row.name);
}

// /mnt/dir/{file,sub/}, and a second file system on /mnt/other with a file.
struct Tree : Scratch {
  // Scratch is constructed first, and relative names here land in /mnt. The order matters: "other"
  // must exist to be mounted on, and "far" is made after the mount so that it lies in the second
  // file system and not in the directory beneath.
  Tree() {
    mkdir("dir", 0755);
    mkdir("dir/sub", 0755);
    make_file("dir/file", "contents");
    mkdir("other");
    CHECK_EQ(mount("memfs", "second", "/mnt/other"), 0);
    make_file("other/far");
  }
  // This runs before the destructor of Scratch, so the inner mount goes before the one it stands
  // on. A test that uses Tree must therefore leave /mnt/other mounted and not busy.
  ~Tree() { CHECK_EQ(umount("/mnt/other"), 0); }
};

// Gives the resolved form of a path, or an empty text if the call fails. The buffer is static, so
// a result holds only until the next call.
const char* resolved(const char* path) {
  static char text[MAXPATHLEN];
  const int length = syscall(SYS_resolvepath, path, text, sizeof text - 1);
  // The call returns a length and the terminator is put here, for which one byte was held back
  // above. An error is negative and must not be used as an index.
  text[length > 0 ? length : 0] = '\0';
  return text;
}

// Gives a text of `count` equal bytes, where `count` may be at most MAXPATHLEN. The next call
// overwrites it, so two results cannot be used in one expression; callers that need more copy it
// with snprintf.
const char* repeated(char c, size_t count) {
  static char text[MAXPATHLEN + 1];
  memset(text, c, count);
  text[count] = '\0';
  return text;
}

// One system call serves the whole family, and its first argument selects the operation. The rest
// are passed on by value with their own types, so a caller must give what the kernel expects for
// that operation.
template <typename... Arguments>
int at(AtCall call, Arguments... arguments) {
  return syscall(SYS_fsat, call, arguments...);
}

}  // namespace

TEST("paths resolve through links, mounts and dots") {
  Tree tree;
  symlink("dir/sub", "relative");
  symlink("/mnt/other", "absolute");
  symlink("", "empty");
  symlink("./././././././././././././././././././././././././././././././././././dir", "long");
  // For "//mnt///dir/./sub/../file" the repeated slashes merge, "." drops out and ".." takes "sub"
  // away, which leaves "/mnt/dir/file". From /mnt, a climb above the current directory gives an
  // absolute result, as "other/../../tmp" gives "/tmp". The ".." of a mounted root leads to the
  // parent of the directory it covers.
  const struct {
    const char *path, *expected;
  } rows[] = {
      {"/", "/"},
      {"/../..", "/"},
      {".", "."},
      {"..", "/"},
      {"//mnt///dir/./sub/../file", "/mnt/dir/file"},
      {"dir/file/", "dir/file"},
      {"dir/sub/../..", "."},
      {"/mnt/other/../dir", "/mnt/dir"},
      {"other/../../tmp", "/tmp"},
      {"relative/../file", "dir/file"},
      {"absolute/far", "/mnt/other/far"},
      {"empty/dir", "dir"},
      {"long/file", "dir/file"},
  };
  for (const auto& row : rows) {
    CHECK_TEXT(resolved(row.path), row.expected, row.path);
    // The text alone could match and still lead elsewhere, so both spellings must also reach the
    // same inode.
    CHECK_EQ(status_of(row.path).st_ino, status_of(row.expected).st_ino, row.path);
  }
  // From a directory deeper in the same file system, a climb stays relative: "other" and the ".."
  // after it cancel, and "../.." is left.
  chdir("dir/sub");
  CHECK_TEXT(resolved("../../other/.."), "../..");
  // Zeroed and one byte larger than the room given to the call, so the cut result "/mn" still ends
  // in a zero for the comparison. A short buffer cuts the result and is no error.
  char three[4] = {};
  CHECK_EQ(syscall(SYS_resolvepath, "/mnt/dir", three, 3), 3);
  CHECK_TEXT(three, "/mn");
}

TEST("a path may go through twenty links, and have names of 255 bytes") {
  Scratch scratch;
  make_file("link0");
  // link0 is a plain file and each link points at the one before, so reaching the file through
  // link20 follows twenty links and through link21 one more than is allowed.
  for (int i = 1; i <= 21; i++) {
    char from[16], to[16];
    snprintf(from, sizeof from, "link%d", i);
    snprintf(to, sizeof to, "link%d", i - 1);
    symlink(to, from);
  }
  // Runs of slashes make a path long without making a name long, so the two limits are tested
  // apart. A path of 1023 bytes and its terminator fits in 1024, one of 1024 does not. The link of
  // 1022 slashes passes alone, but with "/tmp" behind it the path comes to 1026 bytes and is
  // refused.
  check({
      ROW(access("link20", F_OK), 0),
      ROW(access("link21", F_OK), -ELOOP),
      ROW(mkdir(repeated('n', 255)), 0),
      ROW(mkdir(repeated('n', 256)), -ENAMETOOLONG),
      ROW(access(repeated('/', 1023), F_OK), 0),
      ROW(access(repeated('/', 1024), F_OK), -ENAMETOOLONG),
      ROW(symlink(repeated('/', 1022), "slashes"), 0),
      ROW(access("slashes", F_OK), 0),
      ROW(access("slashes/tmp", F_OK), -ENAMETOOLONG),
  });
  // Uses the directory of 255 bytes made above. Trailing slashes do not count towards its name,
  // and "/x" gets as far as looking in it, hence ENOENT. With 256 bytes the name itself is
  // refused, whatever follows it.
  const struct {
    size_t length;
    const char* rest;
    int expected;
  } rows[] = {{255, "//", 0}, {255, "/x", -ENOENT}, {256, "/", -ENAMETOOLONG}, {256, "/x", -ENAMETOOLONG}};
  for (const auto& row : rows) {
    char path[300];
    snprintf(path, sizeof path, "%s%s", repeated('n', row.length), row.rest);
    CHECK_EQ(access(path, F_OK), row.expected, row.rest);
  }
}

// A stat by path copies a short path onto the stack and a longer one, or one that a link makes longer, to the heap:
// every length round the stack's room, by either record, finds the same file as the plain path; and a link that leads
// past the longest path is refused.
TEST("a stat by a path of any length round a short one, or through a link that lengthens it, finds its file") {
  Scratch scratch;
  make_file("f");
  const uint64_t inode = status_of("f").st_ino;
  char path[160];
  // The path through /mnt is 6 bytes longer than the run of slashes, so it goes from 46 to 96
  // bytes; the one that starts with a dot is 2 longer and goes from 42 to 92. Since slashes merge,
  // all of them name the same file.
  for (size_t slashes = 40; slashes <= 90; slashes++) {
    snprintf(path, sizeof path, "/mnt%s/f", repeated('/', slashes));
    stat64 large{};
    struct stat small {};
    CHECK_EQ(syscall(SYS_stat64, path, &large), 0, path);
    CHECK_EQ(large.st_ino, inode, path);
    snprintf(path, sizeof path, ".%sf", repeated('/', slashes));
    CHECK_EQ(syscall(SYS_stat, path, &small), 0, path);
    CHECK_EQ(small.st_ino, inode, path);

    // Here the path given is only a few bytes long, but the target that replaces "up" has 44 to
    // 94, so the growth happens during the look-up.
    snprintf(path, sizeof path, "/mnt%s", repeated('/', slashes));
    CHECK_EQ(symlink(path, "up"), 0, path);
    CHECK_EQ(status_of("up/f").st_ino, inode, path);
    // Even the call that does not follow a last link must follow this one, as "up" is not the last
    // name in the path.
    CHECK_EQ(syscall(SYS_lstat64, "up/./f", &large), 0, path);
    CHECK_EQ(large.st_ino, inode, path);
    // The next round makes a link of the same name, which would fail with EEXIST if this one
    // stayed.
    CHECK_EQ(unlink("up"), 0);
  }
  // The target fits by itself and leads to the root. With "/f" behind it the path has MAXPATHLEN
  // bytes and no room for its terminator, so "up/f" is refused while "up" is still found.
  CHECK_EQ(symlink(repeated('/', MAXPATHLEN - 2), "up"), 0);
  stat64 large{};
  CHECK_EQ(syscall(SYS_stat64, "up/f", &large), -ENAMETOOLONG);
  CHECK_EQ(syscall(SYS_stat64, "up", &large), 0);
  CHECK_EQ(unlink("up"), 0);
}

// A path that ends on the last byte of a page is read whole, whatever its alignment; one that runs on into a page
// that is not mapped is a bad address.
TEST("a path may end at the edge of a page that nothing follows") {
  Tree tree;
  constexpr size_t PAGE = 4096;
  char* const page =
      reinterpret_cast<char*>(mmap(nullptr, 2 * PAGE, Prot::read_write, MapFlags::priv | MapFlags::anon));
  // Mapping two pages and giving back the second ensures that the address after the first is
  // unmapped. With a single page, some other mapping might lie right behind it.
  CHECK_EQ(munmap(page + PAGE, PAGE), 0);
  char* const end = page + PAGE;
  for (const char* path : {"dir", "dir/sub", "dir/file", "other/far", "dir/sub/.."}) {
    const size_t length = strlen(path);
    // The terminator lands on the last byte of the page. The lengths of the paths differ, so the
    // text starts 4, 8, 9, 10 or 11 bytes before the end, which covers aligned and unaligned
    // starts.
    memcpy(end - length - 1, path, length + 1);
    CHECK_EQ(access(end - length - 1, F_OK), 0, path);
    // Moved up by one byte, the same text fills the page to its end and the terminator is missing.
    // The name would be found otherwise, so the error can come only from reading on.
    memcpy(end - length, path, length);
    CHECK_EQ(access(end - length, F_OK), -EFAULT, path);
  }
  munmap(page, PAGE);
}

// The same at the top of user memory, where the kernel's addresses follow: a path that reaches it without a terminator
// is a bad address, not a name too long and not one read on into the kernel, whether or not it fits the stack's copy.
TEST("a path may end at the top of user memory, and not run past it") {
  Tree tree;
  // The copies below overwrite whatever lies at the top of the main stack, so this is done in a
  // child and not in the test's own process.
  apart([] {
    char* const top = reinterpret_cast<char*>(0xc0000000);  // the main stack ends there
    char deep[80] = "dir";
    // Appends "/." 34 times, each copy starting on the terminator of the last. The path has 3 + 68
    // = 71 bytes, still names "dir", and with its terminator fits in the 80.
    for (size_t end = 3; end < 70; end += 2) strcpy(deep + end, "/.");
    for (const char* path : {"dir", "dir/sub/..", "other/far", static_cast<const char*>(deep)}) {
      const size_t length = strlen(path);
      memcpy(top - length - 1, path, length + 1);
      CHECK_EQ(access(top - length - 1, F_OK), 0, path);
      memcpy(top - length, path, length);
      CHECK_EQ(access(top - length, F_OK), -EFAULT, path);
    }
  });
}

TEST("each call on names gives its result") {
  Tree tree;
  // Larger than the 3 bytes that readlink is first given, which cut the target "made" short
  // without an error.
  char text[8];
  // The rows build on each other. "dangling" points at a name that does not exist: with O_EXCL the
  // link itself counts as the name, without it the open goes through the link and makes "made".
  // Later, "fifo" and "fifo2" are names of one file, so renaming one over the other does nothing
  // and both stay. Calls that are refused must leave the tree as it was, since "dir" and "other"
  // are used down to the end.
  check({
      ROW(try_open("", O_RDONLY), -ENOENT),
      ROW(try_open(BAD_ADDRESS, O_RDONLY), -EFAULT),
      ROW(try_open("dir/file/x", O_RDONLY), -ENOTDIR),
      ROW(try_open("dir/none/x", O_RDWR | O_CREAT), -ENOENT),
      ROW(try_open("dir/file", 3), -EINVAL),
      ROW(try_open("dir", O_WRONLY), -EISDIR),
      ROW(try_open("other", O_WRONLY | O_CREAT), -EISDIR),
      ROW(try_open("other", O_RDONLY | O_CREAT), 0),
      ROW(try_open("dir/file", O_RDWR | O_CREAT | O_EXCL), -EEXIST),
      ROW(try_open("x", O_RDONLY | O_ATTRIBUTE), -EINVAL),
      ROW(mkdir("/"), -EEXIST),
      ROW(mkdir("dir/."), -EEXIST),
      ROW(mkdir("other"), -EEXIST),
      ROW(symlink("made", "dangling"), 0),
      ROW(try_open("dangling", O_RDWR | O_CREAT | O_EXCL), -EEXIST),
      ROW(try_open("dangling", O_RDWR | O_CREAT), 0),
      ROW(access("made", F_OK), 0),
      ROW(syscall(SYS_readlink, "dangling", text, 3), 3),
      ROW(syscall(SYS_readlink, "made", text, 8), -EINVAL),
      ROW(mknod("device", S_IFCHR | 0600, NODEV), -EINVAL),
      ROW(mknod("socket", S_IFSOCK | 0600), 0),
      ROW(try_open("socket", O_RDWR), -EOPNOTSUPP),
      ROW(mknod("fifo", S_IFIFO | 0600), 0),
      ROW(link("fifo", "fifo2"), 0),
      ROW(link("dir/file", "other/near"), -EXDEV),
      ROW(link("dir", "dir2"), -EPERM),
      ROW(link("dir/file", "made"), -EEXIST),
      ROW(rename("dir/file", "other/near"), -EXDEV),
      ROW(rename("none", "x"), -ENOENT),
      ROW(rename("dir", "dir/sub/x"), -EINVAL),
      ROW(rename("dir/sub/..", "x"), -EINVAL),
      ROW(rename("dir/file", "dir/sub"), -EISDIR),
      ROW(rename("dir/sub", "made"), -ENOTDIR),
      ROW(rename("dir/sub", "dir"), -EEXIST),
      ROW(rename("other", "moved"), -EBUSY),
      ROW(rename("fifo", "fifo2"), 0),
      ROW(access("fifo", F_OK), 0),
      ROW(unlink("dir"), -EPERM),
      ROW(rmdir("made"), -ENOTDIR),
      ROW(rmdir("dir"), -EEXIST),
      ROW(rmdir("other"), -EBUSY),
      ROW(rmdir("."), -EINVAL),
      ROW(chdir("made"), -ENOTDIR),
      ROW(umount("/"), -EBUSY),
      ROW(umount("dir"), -EINVAL),
      ROW(umount("/mnt"), -EBUSY),
      ROW(mount("memfs", "again", "other"), -EBUSY),
      ROW(mount("memfs", "x", "made"), -ENOTDIR),
      ROW(mount("nosuchfs", "x", "dir"), -EINVAL),
      ROW(mount("../drv/null", "x", "dir"), -EINVAL),
      ROW(mount("memfs", "x", "dir", MountFlags::global), -ENOTSUP),
      ROW(mount("memfs", "x", "dir", MountFlags::remount), -ENOENT),
  });
}

TEST("names of any bytes but the slash are each found under their own spelling, and only there") {
  Scratch scratch;
  // Some of these are the beginnings of others, as "a" is of "ae", two differ only in case, and
  // several have the top bit set. A comparison that stops early, folds case or drops that bit
  // would find the wrong file or meet a name already made.
  static const char* const names[] = {"\x7f", "\x80", "\xff", "a\xe9", "ae", "a\x65\x80", "\xc3\xa9", "A", "a"};
  // The content repeats the name, so that a read tells which file the look-up really found.
  for (const char* name : names) make_file(name, name);
  for (const char* name : names) {
    char text[8] = {};
    const Fd file = open(name, O_RDONLY);
    CHECK_EQ(read(file, text, sizeof text), strlen(name), name);
    CHECK_TEXT(text, name);
  }
  // Removes them one at a time while the rest are still there: the name just removed must give
  // nothing, and not one of its neighbours.
  for (const char* name : names) {
    CHECK_EQ(unlink(name), 0, name);
    CHECK_EQ(access(name, F_OK), -ENOENT, name);
  }
}

namespace {

// Checks that `name` names the file that holds it, or, if it may, nothing.
void check_named(const char* name, bool may_be_absent) {
  char text[16] = {};
  const Fd file = open(name, O_RDONLY);
  if (file < 0) {
    CHECK_EQ(file.fd, -ENOENT, name);
    CHECK(may_be_absent, name);
    return;
  }
  // Asks for one byte less than the buffer, which was zeroed, so the text stays terminated. Names
  // must thus be shorter than 16 bytes.
  CHECK_EQ(read(file, text, sizeof text - 1), strlen(name), name);
  CHECK_TEXT(text, name);
}

// Counts the entries of a directory without "." and "..". If the open or the first read fails, the
// loop ends at once and the result is -2, which matches no count a test expects.
int names_in(const char* path) {
  const Fd directory = open(path, O_RDONLY);
  // Aligned because the records are read in place as dirent64. A directory may need several calls
  // to fill the buffer, hence the outer loop; the inner one steps by the length that each record
  // states.
  alignas(8) char buffer[512] = {};
  int count = 0;
  for (int got; (got = syscall(SYS_getdents64, directory.fd, buffer, sizeof buffer)) > 0;) {
    for (int at = 0; at < got; at += reinterpret_cast<dirent64*>(buffer + at)->d_reclen) count++;
  }
  return count - 2;  // "." and ".."
}

}  // namespace

// Names of 1 to 9 bytes with a dot at each place or none, and names of dots, each reached by slashes, dots, a link and
// a mount point in turn: every call acts on the file of that name in that directory, and on no other.
TEST("names of every length round a word, with slashes and dots anywhere, through links and mounts, are their own") {
  Tree tree;
  CHECK_EQ(symlink("other", "across"), 0);
  static const char* const ways[] = {"other/", "across//", "dir/..//other/", "./other/./",
                                     "/mnt/dir/sub/../../across/"};
  constexpr size_t WAYS = sizeof ways / sizeof ways[0];
  // Holds 57 names: lengths 1 to 9 give 2 + 3 + ... + 10 = 54, less the bare ".", and four more
  // are added below.
  char names[64][12];
  size_t count = 0;
  for (size_t length = 1; length <= 9; length++) {
    // A place equal to the length means no dot at all. For length 3 this gives ".bc", "a.c", "ab."
    // and "abc".
    for (size_t dot = 0; dot <= length; dot++) {
      if (length == 1 && dot == 0) continue;  // "."
      for (size_t i = 0; i < length; i++) names[count][i] = i == dot ? '.' : static_cast<char>('a' + i);
      names[count++][length] = '\0';
    }
  }
  for (const char* dots : {"...", "..a", "a..", "...."}) strcpy(names[count++], dots);

  for (size_t n = 0; n < count; n++) {
    const char* const name = names[n];
    // Builds a path to the current name by the way that the turn picks, shifted by the name's
    // index so that the same step goes by different ways for different names. Three buffers are
    // used in rotation, because a rename and its label need more than one path at a time: turns 4
    // and 5 use buffers 1 and 2.
    const auto way = [&](size_t turn, const char* suffix) {
      static char paths[3][64];
      char* const path = paths[turn % 3];
      snprintf(path, sizeof paths[0], "%s%s%s", ways[(n + turn) % WAYS], name, suffix);
      return path;
    };
    char plain[32];
    snprintf(plain, sizeof plain, "other/%s", name);
    {
      const Fd file = open(way(0, ""), O_WRONLY | O_CREAT | O_EXCL, 0644);
      // The name is stored in the file, so that it can be recognised after the rename.
      CHECK_EQ(write(file, name, strlen(name)), strlen(name), way(0, ""));
    }
    CHECK_EQ(status_of(way(1, "")).st_ino, status_of(plain).st_ino, way(1, ""));
    // A directory whose name begins with the whole of the file's name, made and removed beside it.
    // The slashes at the end are allowed for both calls.
    CHECK_EQ(mkdir(way(2, ".d//")), 0, way(2, ".d//"));
    CHECK_EQ(rmdir(way(3, ".d/")), 0, way(3, ".d/"));
    CHECK_EQ(rename(way(4, ""), way(5, "~")), 0, way(5, "~"));
    // Asked by the plain path, which uses neither the link nor dots, so that the old name is known
    // to be gone from the directory itself.
    CHECK_EQ(access(plain, F_OK), -ENOENT, plain);
    char text[16] = {};
    {
      const Fd file = open(way(6, "~"), O_RDONLY);
      CHECK_EQ(read(file, text, sizeof text - 1), strlen(name), way(6, "~"));
    }
    CHECK_TEXT(text, name);
    CHECK_EQ(unlink(way(7, "~")), 0, way(7, "~"));
  }
  // Only "far" may be left here, and only "file" and "sub" in "dir". A call that had acted in the
  // wrong directory would leave a name too many or too few.
  CHECK_EQ(names_in("other"), 1);
  CHECK_EQ(names_in("dir"), 2);
  CHECK_EQ(unlink("across"), 0);
}

// Three LWPs each give names of their own to files and take them away again, while two look up every name: those that
// stay, those that come and go, and those that never are. Many share their first bytes, or all but the last. A file
// holds its name, and gets it by a link once it does, so each look-up finds that file or nothing.
TEST("a directory that others change finds each name's own file or none, and ends with the names it was left") {
  Scratch scratch;
  static const char* const lasting[] = {"a", "abcd", "abcdefgh", "\xff\xff\xff\xff\xff", "zz"};
  static const char* const changing[3][3] = {
      {"b", "abc", "abcde"}, {"abcdf", "abce", "\xff"}, {"abcdefgi", "ab", "\xff\xff\xff\xff"}};
  static const char* const never[] = {"abcdx", "abcdefg", "aa", "\xff\xff\xff\xff\xfe", "abcdefghi", "abcc"};
  for (const char* name : lasting) make_file(name, name);

  // Whether each changing name exists now. A maker reads and writes only its own row, so no lock
  // is needed, and the rows are read again only after on_lwps returns. Static, so that the lambda
  // can use it without a capture.
  static bool present[3][3];
  on_lwps(5, [](int who) {
    // The last two of the five look names up, the first three make and remove them.
    if (who >= 3) {
      for (int round = 0; round < 150; round++) {
        for (const char* name : lasting) check_named(name, false);
        for (const auto& names : changing) {
          for (const char* name : names) check_named(name, true);
        }
        for (const char* name : never) CHECK_EQ(access(name, F_OK), -ENOENT, name);
      }
      return;
    }
    // A name of this LWP's own, ".0" to ".2", that none of the others touches or looks up.
    const char spare[] = {'.', char('0' + who), '\0'};
    Random random{static_cast<uint32_t>(who) + 1};
    for (int round = 0; round < 1500; round++) {
      const int pick = random.below(3);
      const char* const name = changing[who][pick];
      if (present[who][pick]) {
        CHECK_EQ(unlink(name), 0, name);
      } else {
        // The order matters: the file is filled under the spare name and only then linked to its
        // real one. Made directly under the real name, it could be opened by a look-up while still
        // empty.
        make_file(spare, name);
        CHECK_EQ(link(spare, name), 0, name);
        CHECK_EQ(unlink(spare), 0, spare);
      }
      present[who][pick] = !present[who][pick];
    }
  });

  // Starts with the five lasting names and grows by each changing one that was left in place. The
  // count at the end would also show a spare name left behind.
  int left = sizeof lasting / sizeof *lasting;
  for (const char* name : lasting) check_named(name, false);
  for (int who = 0; who < 3; who++) {
    for (int pick = 0; pick < 3; pick++) {
      const char* const name = changing[who][pick];
      if (present[who][pick]) {
        left++;
        check_named(name, false);
        // The link made it 2 and the removal of the spare name must have brought it back to 1.
        CHECK_EQ(status_of(name).st_nlink, 1, name);
      } else {
        CHECK_EQ(access(name, F_OK), -ENOENT, name);
      }
    }
  }
  CHECK_EQ(names_in("."), left);
  CHECK_EQ(status_of(".").st_nlink, 2);
}

TEST("link counts follow names, and a file outlives its last one") {
  Tree tree;
  link("dir/file", "second");
  CHECK_EQ(status_of("second").st_nlink, 2);
  mkdir("empty");
  // An empty directory may be replaced by another. "dir" loses the ".." of "sub" and falls to 2,
  // while /mnt counts its name, its "." and the ".." of "dir", "other" and "empty", which makes 5.
  CHECK_EQ(rename("dir/sub", "empty"), 0);
  CHECK_EQ(status_of("dir").st_nlink, 2);
  CHECK_EQ(status_of("empty").st_nlink, 2);
  CHECK_EQ(status_of(".").st_nlink, 5);
  // The moved directory's ".." must lead to its new parent.
  CHECK_EQ(status_of("empty/..").st_ino, status_of(".").st_ino);

  // Both are opened before their names go, as afterwards no path leads to them.
  const Fd file = open("second", O_RDONLY);
  const Fd directory = open("empty", O_RDONLY);
  // Errors are negative, so the combined value is 0 only if all three calls succeeded.
  CHECK_EQ(unlink("second") | unlink("dir/file") | rmdir("empty"), 0);
  char text[16] = {};
  CHECK_EQ(read(file, text, sizeof text), 8);
  CHECK_TEXT(text, "contents");
  // A removed directory can still be held open but takes no new names; a file made in it could
  // never be reached by a path.
  CHECK_EQ(at(AtCall::open, directory.fd, "late", O_RDWR | O_CREAT, 0600), -ENOENT);
}

TEST("the calls relative to a descriptor") {
  Tree tree;
  const Fd directory = open("dir", O_RDONLY);
  // A plain int, since `at` deduces its argument types and would otherwise take an Fd by value and
  // hand that to the system call.
  const int dir = directory;
  // Filled by the stat rows and read by a later row of the same list, which works because rows are
  // evaluated in order.
  stat64 status;
  symlink("none", "dir/dangling");
  // An absolute path does not use the descriptor, so 99 does no harm there, while a relative one
  // gives EBADF. A null path means the descriptor's own file, which is how the owner of "dir"
  // becomes 7, but with AT_FDCWD it is a bad address.
  check({
      ROW(close(at(AtCall::open, dir, "file", O_RDONLY)), 0),
      ROW(at(AtCall::open, 99, "file", O_RDONLY), -EBADF),
      ROW(close(at(AtCall::open64, 99, "/mnt/dir/file", O_RDONLY)), 0),
      ROW(at(AtCall::stat64, dir, "dangling", &status, 0), -ENOENT),
      ROW(at(AtCall::stat64, dir, "dangling", &status, AT_SYMLINK_NOFOLLOW), 0),
      ROW(at(AtCall::stat64, AT_FDCWD, nullptr, &status, 0), -EFAULT),
      ROW(at(AtCall::chown, dir, nullptr, 7, -1, 0), 0),
      ROW(at(AtCall::stat64, dir, nullptr, &status, 0), 0),
      ROW(status.st_uid, 7),
      ROW(at(AtCall::rename, dir, "file", AT_FDCWD, "up"), 0),
      ROW(at(AtCall::unlink, dir, "../up", 2), 0),
      ROW(at(AtCall::unlink, dir, "sub", AT_REMOVEDIR), 0),
      ROW(at(AtCall{8}, dir, "x"), -EINVAL),
  });
}

TEST("a changed root is the top, for dots and for links") {
  Tree tree;
  // Seen from outside, this target starts at the system's root. Under the changed root it must
  // lead to the "file" in "dir".
  symlink("/file", "dir/sub/absolute");
  as_nobody([] { check({ROW(syscall(SYS_chroot, "dir"), -EPERM), ROW(syscall(SYS_chroot, "/"), 0)}); });
  apart([] {
    CHECK_EQ(syscall(SYS_chroot, "dir") | chdir("/sub"), 0);
    // The first ".." reaches the new root and the others stay there. The link's leading slash then
    // starts from that same root, which gives "/file".
    CHECK_TEXT(resolved("../../../sub/absolute"), "/file");
    CHECK_EQ(access("/../other", F_OK), -ENOENT);
  });
  apart([] {
    // This root is also the root of a mount. Its ".." must stay, and not cross over to the
    // directory that the mount covers.
    CHECK_EQ(syscall(SYS_fchroot, open("other", O_RDONLY)), 0);
    CHECK_TEXT(resolved("/../far"), "/far");
  });
}

// Once a wait has reaped a child, nothing of it holds a file system: the unmount right after the wait succeeds, for a
// child whose current directory, and one whose root, lay in it. Many rounds, so that the parent often runs on another
// processor while the child is still on its way out.
TEST("a file system that a reaped child stood in can be unmounted at once") {
  CHECK_EQ(mkdir("/tmp/stood", 0755), 0);
  for (int round = 0; round < 200; round++) {
    CHECK_EQ(mount("memfs", "stood", "/tmp/stood"), 0);
    // Even rounds leave the child with its current directory in the mount, odd ones with its root
    // there; the label of the unmount tells which kind failed.
    if (round % 2 == 0) {
      apart([] { CHECK_EQ(chdir("/tmp/stood"), 0); });
    } else {
      apart([] { CHECK_EQ(syscall(SYS_chroot, "/tmp/stood"), 0); });
    }
    CHECK_EQ(umount("/tmp/stood"), 0, round % 2 == 0 ? "current directory" : "root");
  }
  CHECK_EQ(rmdir("/tmp/stood"), 0);
}

TEST("modes decide what another user may do") {
  Tree tree;
  mkdir("closed", 0700);
  mkdir("sticky");
  // chmod sets the bits as given, whereas a mode passed when something is made is cut by the
  // umask.
  chmod("sticky", 01777);
  make_file("sticky/roots", "", 0666);
  // Set-user and set-group bits for a later step: once another user writes to the file, they must
  // be gone and 0777 left.
  make_file("program", "", 06777);
  as_nobody([] {
    // The bit above the permissions must be dropped: the last row gets back 027 alone. That mask
    // takes write from the group and everything from others, so the new file "sticky/mine" has
    // 0640.
    syscall(SYS_umask, 0x1000 | 027);
    // In a sticky directory another user may add names but not remove or replace those of others,
    // although the directory is writable. "sticky/roots" itself is writable to all, so setting its
    // times to now is allowed, while changing its mode is left to its owner.
    check({
        ROW(try_open("dir/file", O_RDONLY), 0),
        ROW(try_open("dir/file", O_RDONLY | O_TRUNC), -EACCES),
        ROW(try_open("dir/file", O_WRONLY | O_CREAT), -EACCES),
        ROW(try_open("dir/new", O_WRONLY | O_CREAT), -EACCES),
        ROW(access("closed/x", F_OK), -EACCES),
        ROW(chdir("closed"), -EACCES),
        ROW(unlink("dir/file"), -EACCES),
        ROW(unlink("sticky/roots"), -EACCES),
        ROW(try_open("sticky/mine", O_WRONLY | O_CREAT), 0),
        ROW(int(status_of("sticky/mine").st_mode), S_IFREG | 0640),
        ROW(mkdir("sticky/shut", 0070), 0),  // the owner's own bits decide for the owner, whatever the group's say
        ROW(access("sticky/shut/x", F_OK), -EACCES),
        ROW(chmod("sticky/shut", 0100), 0),
        ROW(access("sticky/shut/x", F_OK), -ENOENT),
        ROW(rename("sticky/mine", "sticky/roots"), -EACCES),
        ROW(chown("sticky/mine", 0, -1), -EPERM),
        ROW(chmod("sticky/roots", 0600), -EPERM),
        ROW(syscall(SYS_utime, "sticky/roots", nullptr), 0),
        ROW(mknod("device", S_IFCHR | 0600, 1), -EPERM),
        ROW(mknod("fifo", S_IFIFO | 0600), 0),
        ROW(mount("memfs", "x", "dir"), -EPERM),
        ROW(umount("/mnt/other"), -EPERM),
        ROW(syscall(SYS_umask, 0), 027),
    });
    make_file("program", "altered");
    CHECK_EQ(status_of("program").st_mode, S_IFREG | 0777);
  });
  apart([] {
    // Only the effective user changes. A plain access goes by the real one and passes, with
    // ACCESS_EFFECTIVE_IDS it is refused. Execution is refused even to the real user, as the file
    // has no execute bit for anyone.
    syscall(SYS_seteuid, NOBODY);
    check({ROW(access("dir/file", W_OK), 0), ROW(access("dir/file", W_OK | ACCESS_EFFECTIVE_IDS), -EACCES),
           ROW(access("dir/file", X_OK), -EACCES), ROW(access("dir/file", 0x10), -EINVAL)});
  });
}

TEST("a read-only mount refuses every change but writing to a device") {
  Tree tree;
  // The same device as /dev/null, but with its node on the file system that is about to become
  // read-only.
  mknod("null", S_IFCHR | 0666, status_of("/dev/null").st_rdev);
  // Required, since the rows below would change the tree if the remount had failed. It concerns
  // /mnt alone: the file system on /mnt/other can still lose "far" in the last row.
  REQUIRE_EQ(mount("memfs", "scratch", "/mnt", MountFlags::remount | MountFlags::read_only), 0);
  check({
      ROW(try_open("dir/file", O_RDONLY), 0),
      ROW(try_open("null", O_WRONLY | O_TRUNC), 0),
      ROW(try_open("dir/file", O_WRONLY), -EROFS),
      ROW(try_open("dir/file", O_WRONLY | O_CREAT), -EROFS),
      ROW(try_open("new", O_RDONLY | O_CREAT), -EROFS),
      ROW(mkdir("new"), -EROFS),
      ROW(symlink("x", "new"), -EROFS),
      ROW(link("dir/file", "new"), -EROFS),
      ROW(rename("dir/file", "new"), -EROFS),
      ROW(unlink("dir/file"), -EROFS),
      ROW(chmod("dir/file", 0), -EROFS),
      ROW(access("dir/file", W_OK), -EROFS),
      ROW(unlink("other/far"), 0),
  });
}

TEST("options come back from a mount, which stands even when they do not fit") {
  Scratch scratch{"nosuid,unknown,size=64k,ro,rw"};
  // Of "ro" and "rw" the later one holds, the unknown word is dropped, and the text comes back in
  // the system's own order.
  CHECK_TEXT(scratch.options, "rw,nosuid,size=64k");
  mkdir("dir");
  // Holds the seven bytes and their terminator exactly. The same buffer takes the options back,
  // and with the flag for "nosuid" they become longer than that, hence EOVERFLOW.
  char options[8] = "size=1m";
  const MountFlags flags = MountFlags::options_given | MountFlags::no_setuid;
  const int index = syscall(SYS_sysfs, SysfsCommand::index_of_name, "memfs");
  CHECK_EQ(syscall(SYS_mount, "x", "dir", flags, index, nullptr, 0, options, -1), -EINVAL);
  CHECK_EQ(syscall(SYS_mount, "x", "dir", flags, 30, nullptr, 0, options, 8), -EINVAL);
  CHECK_EQ(syscall(SYS_mount, "x", "dir", flags, 2, nullptr, 0, options, 8), -EINVAL);  // named, but without a module
  CHECK_EQ(syscall(SYS_mount, "x", "dir", flags, index, nullptr, 0, options, 8), -EOVERFLOW);
  // Succeeds only if the call that reported the overflow did mount, and the three refused before
  // it did not.
  CHECK_EQ(umount("dir"), 0);
}

TEST("a change of names stamps the directories and the files that it changes") {
  Scratch scratch;
  mkdir("a");
  mkdir("b");
  make_file("a/f");
  make_file("a/h");
  struct Change {
    const char* name;
    int (*call)();
    const char* stamped[3];  // the time of each one's change, and of a directory's contents
  };
  // The order is part of the test. "link" gives a/f the second name b/g, "rename" moves a/f to
  // b/f, and "rename over a name" puts a/h in place of b/g. Places not filled in `stamped` are
  // null and end its loop.
  static const Change changes[] = {
      {"create", [] { return try_open("a/new", O_RDWR | O_CREAT | O_EXCL); }, {"a", "a/new"}},
      {"mkdir", [] { return mkdir("a/sub"); }, {"a", "a/sub"}},
      {"symlink", [] { return symlink("f", "a/link"); }, {"a"}},
      {"link", [] { return link("a/f", "b/g"); }, {"b", "a/f"}},
      {"rename", [] { return rename("a/f", "b/f"); }, {"a", "b", "b/f"}},
      {"rename over a name", [] { return rename("a/h", "b/g"); }, {"a", "b", "b/g"}},
      {"unlink", [] { return unlink("b/f"); }, {"b"}},
      {"rmdir", [] { return rmdir("a/sub"); }, {"a"}},
  };
  const timeval long_ago[] = {{1000, 0}, {1000, 0}};
  for (const Change& change : changes) {
    // Setting the times is itself a change, stamped before the clock is read.
    for (const char* path : {"a", "b", "a/f", "a/h", "b/f"}) syscall(SYS_utimes, path, long_ago);
    const hrtime_t before = read_clock(CLOCK_REALTIME);
    sleep_ms(30);  // a change is stamped with the time as of the last tick: one that comes after the time just read
    CHECK_EQ(change.call(), 0, change.name);
    for (const char* path : change.stamped) {
      if (path == nullptr) break;
      const stat64 status = status_of(path);
      // The seconds are widened before they are multiplied, since in 32 bits three seconds in
      // nanoseconds would already overflow.
      const auto in_nanoseconds = [](const timespec& t) { return hrtime_t{t.tv_sec} * NANOSEC + t.tv_nsec; };
      char row[48];
      snprintf(row, sizeof row, "%s: %s", change.name, path);
      CHECK_OP(in_nanoseconds(status.st_ctim), >=, before, row);
      // Only a directory's contents change here; for a file it is the change of its links that is
      // stamped.
      if ((status.st_mode & S_IFMT) == S_IFDIR) CHECK_OP(in_nanoseconds(status.st_mtim), >=, before, row);
    }
  }
}

TEST("processes that make one name at once make it once") {
  Scratch scratch;
  pid_t workers[4];
  for (int who = 0; who < 4; who++) {
    workers[who] = spawn([who] {
      // Without O_EXCL, all who make a name at once open the one file.
      CHECK_EQ(write(Fd{open("common", O_RDWR | O_CREAT | O_APPEND)}, "x", 1), 1);
      for (int round = 0; round < 1000; round++) {
        // Whoever makes it owns the name until it takes it away again.
        const Fd mine = open("name", O_RDWR | O_CREAT | O_EXCL);
        if (mine < 0) {
          // Losing the race is the only refusal allowed; the round is then used up without a file.
          CHECK_EQ(mine.fd, -EEXIST);
          continue;
        }
        CHECK_EQ(write(mine, &who, sizeof who), int(sizeof who));
        int found = -1;
        // Opened anew by name, so it must find this process's own number. Another one would mean
        // that two had made the name at once.
        CHECK_EQ(read(Fd{open("name", O_RDONLY)}, &found, sizeof found), int(sizeof found));
        CHECK_EQ(found, who);
        CHECK_EQ(unlink("name"), 0);
      }
    });
  }
  for (const pid_t worker : workers) CHECK_EQ(wait_for(worker), 0);
  // Four processes appended one byte each. Had two of them made separate files under this name,
  // some bytes would be missing.
  CHECK_EQ(status_of("common").st_size, 4);
  CHECK_EQ(status_of("common").st_nlink, 1);
}

TEST("processes that open a name with O_CREAT while others remove it each get a file, and leave no space taken") {
  Scratch scratch{"size=1m"};
  statvfs64 before, after;
  REQUIRE_EQ(syscall(SYS_statvfs64, ".", &before), 0);
  pid_t workers[4];
  for (pid_t& worker : workers) {
    worker = spawn([] {
      for (int round = 0; round < 2000; round++) {
        // Found or made, never refused: a name that another makes meanwhile is opened, not reported as taken.
        const Fd file = open("name", O_RDWR | O_CREAT);
        CHECK_OP(file.fd, >=, 0);
        stat64 status;
        CHECK_EQ(syscall(SYS_fstat64, file.fd, &status), 0);
        // Another process may have removed the name between the open and this call, which makes 0;
        // more than 1 is impossible, as nothing links the file.
        CHECK_OP(status.st_nlink, <=, 1u);
        const int removed = unlink("name");
        if (removed != 0) CHECK_EQ(removed, -ENOENT);
      }
    });
  }
  for (const pid_t worker : workers) CHECK_EQ(wait_for(worker), 0);
  REQUIRE_EQ(syscall(SYS_statvfs64, ".", &after), 0);
  // Compared once all workers have ended, so that no open descriptor still holds a removed file.
  CHECK_EQ(after.f_files - after.f_ffree, before.f_files - before.f_ffree);  // the nodes
  CHECK_EQ(after.f_ffree, before.f_ffree);                                   // and the space
}

TEST("threads that make, move and remove the same names leave a sound tree") {
  Scratch scratch;
  on_lwps(4, [](int who) {
    // The names nest, so "a" may be a file, a directory or nothing at any moment, and the last one
    // goes up through directories that may be on their way out. The results are ignored, because
    // another thread can change the answer between any two calls.
    static const char* const names[] = {"a", "b", "a/a", "a/b", "b/a", "b/b", "a/b/a", "a/../b/a/.."};
    Random random{static_cast<uint32_t>(who)};
    for (int round = 0; round < 3000; round++) {
      const char* const name = names[random.below(8)];
      switch (random.below(7)) {
        case 0: mkdir(name); break;
        case 1: rmdir(name); break;
        case 2: unlink(name); break;
        case 3: write(Fd{open(name, O_RDWR | O_CREAT | O_TRUNC)}, "x", 1); break;
        case 4: link(name, names[random.below(8)]); break;
        case 5: rename(name, names[random.below(8)]); break;
        default: access(name, F_OK);  // NOLINT(bugprone-unused-return-value): any answer will do; the lookup races
      }
    }
  });
}

namespace {

// A file's names, as a walk finds them, against the count that it gives.
struct Census {
  struct File {
    uint64_t node;
    uint32_t names, links;
  } files[64];
  int count = 0;

  void add(const stat64& status) {
    for (int i = 0; i < count; i++) {
      if (files[i].node == status.st_ino) {
        files[i].names++;
        return;
      }
    }
    REQUIRE(count < 64);
    // The link count is kept from the first sighting only. The walk removes each name after noting
    // it, so later sightings show a smaller count. A file with two names is stored with 2 links
    // and 1 name, and the second sighting raises the names to 2.
    files[count++] = {status.st_ino, 1, static_cast<uint32_t>(status.st_nlink)};
  }
};

bool is_directory(const stat64& status) { return (status.st_mode & S_IFMT) == S_IFDIR; }

// Checks that each directory counts its name, its "." and the ".." of each directory in it, and that those lead back to
// it; notes the names of files. Then removes all that is in it.
void check_and_empty(char* path, size_t length, uint64_t parent, Census& census) {
  // Taken before anything is removed, as the removals below lower the directory's link count that
  // is checked at the end.
  const stat64 self = status_of(path);
  char up[MAXPATHLEN];
  snprintf(up, sizeof up, "%s/..", path);
  CHECK_EQ(status_of(up).st_ino, parent, path);

  // All names are collected before the first is removed, so that the removals cannot disturb the
  // reading of the directory.
  char names[32][8];
  int count = 0;
  {
    const Fd directory = open(path, O_RDONLY);
    alignas(8) char buffer[512];
    for (int got; (got = syscall(SYS_getdents64, directory.fd, buffer, sizeof buffer)) > 0;) {
      for (int at = 0; at < got; at += reinterpret_cast<dirent64*>(buffer + at)->d_reclen) {
        const char* const name = reinterpret_cast<dirent64*>(buffer + at)->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        REQUIRE(count < 32 && strlen(name) < 8);
        strcpy(names[count++], name);
      }
    }
  }
  int directories = 0;
  for (int i = 0; i < count; i++) {
    snprintf(path + length, MAXPATHLEN - length, "/%s", names[i]);
    const stat64 status = status_of(path);
    if (is_directory(status)) {
      directories++;
      // Empties the subdirectory, without which the rmdir after it would fail.
      check_and_empty(path, strlen(path), self.st_ino, census);
      CHECK_EQ(rmdir(path), 0, path);
    } else {
      census.add(status);
      CHECK_EQ(unlink(path), 0, path);
    }
    path[length] = '\0';
  }
  // At the top of the tree below, with "shared" and the four own directories, this must be 2 + 5 =
  // 7.
  CHECK_EQ(self.st_nlink, 2 + directories, path);
}

}  // namespace

TEST("processes that make, move and remove names in shared and separate directories leave a whole tree") {
  Scratch scratch{"size=1m"};
  statvfs64 before, after;
  REQUIRE_EQ(syscall(SYS_statvfs64, ".", &before), 0);
  mkdir("shared");
  for (const char* own : {"own0", "own1", "own2", "own3"}) mkdir(own);

  pid_t workers[4];
  for (int who = 0; who < 4; who++) {
    workers[who] = spawn([who] {
      char own[4][16];
      // Process 3 gets own3/a, own3/b, own0/c and own0/d. Neighbours thus work in the same
      // directory, but under different names.
      for (int i = 0; i < 4; i++) snprintf(own[i], sizeof own[i], "own%d/%c", (who + i / 2) % 4, "abcd"[i]);
      // Names in this process's directory, in the next one's, in a shared one, and in directories that come and go.
      const char* const files[] = {own[0],     own[1],     own[2],       own[3],
                                   "shared/a", "shared/b", "shared/d/a", "shared/d/e/a"};
      const char* const directories[] = {"shared/d", "shared/e", "shared/d/e", "shared/e/d", "shared/d/e/d"};
      Random random{static_cast<uint32_t>(who) + 1};
      for (int round = 0; round < 2500; round++) {
        const char* const file = files[random.below(8)];
        const char* const directory = directories[random.below(5)];
        switch (random.below(9)) {
          case 0: write(Fd{open(file, O_RDWR | O_CREAT)}, "x", 1); break;
          case 1: unlink(file); break;
          case 2: rename(file, files[random.below(8)]); break;
          case 3: link(file, files[random.below(8)]); break;
          case 4: mkdir(directory); break;
          case 5: rmdir(directory); break;
          case 6: rename(directory, directories[random.below(5)]); break;
          case 7: {
            char up[32];
            snprintf(up, sizeof up, "%s/..", directory);
            stat64 status;
            // The directory may be moved or removed at any time, so a failure is accepted; but if
            // its ".." is found, that must be a directory.
            if (status_of(up, &status) == 0) CHECK(is_directory(status), up);
            break;
          }
          default: access(file, F_OK);  // NOLINT(bugprone-unused-return-value): any answer will do; the lookup races
        }
      }
    });
  }
  // The walk needs a tree that no one changes any more, so all workers are waited for first.
  for (const pid_t worker : workers) CHECK_EQ(wait_for(worker), 0);

  char path[MAXPATHLEN] = ".";
  Census census;
  // The top's parent is taken from ".." itself, as the walk starts there and has no directory
  // above to compare with.
  check_and_empty(path, 1, status_of("..").st_ino, census);
  // More links than names would mean a file that can never be freed, fewer a file freed while a
  // name still leads to it.
  for (int i = 0; i < census.count; i++) CHECK_EQ(census.files[i].names, census.files[i].links);
  REQUIRE_EQ(syscall(SYS_statvfs64, ".", &after), 0);
  // The walk has emptied the file system, including the five directories made after the first
  // reading, so usage must be back where it began.
  CHECK_EQ(after.f_files - after.f_ffree, before.f_files - before.f_ffree);  // the nodes
  CHECK_EQ(after.f_ffree, before.f_ffree);                                   // and the space
}
