/*
 * Checks ArchiveDirectory, a handle on one directory through which files and subdirectories are
 * made, replaced, removed and flushed by relative path. Opening flushes the directory and the
 * entry in its parent according to access; the test sees this by swapping the fsync of the
 * SysCalls seam for one that logs each flushed directory's device and inode into g_flushed. Later
 * cases move the directory away after opening to show that every operation acts on the handle.
 * Others show that links and escaping paths are refused, and that a replacement either lands whole
 * or leaves the old file with no temporary beside it.
 */
#include "chronicle/archive_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "fault_injection.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::Injected;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

using Access = ArchiveDirectory::Access;

// The directories (device and inode) that were flushed, in order.
std::vector<std::pair<dev_t, ino_t>> g_flushed;

// Identifies a directory by device and inode, so a flush can be matched whatever spelling of the
// path reached it; stat follows links.
std::pair<dev_t, ino_t> identity_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Each test makes parent_ itself; path_ is the archive directory inside it, created either by the
// case or by the code under test.
class ArchiveDirectoryFile : public ::testing::Test {
 protected:
  ArchiveDirectory open(Access access = Access::Write) const {
    return ArchiveDirectory::open(path_, access);
  }
  // lstat reports on a link itself, and the mask keeps the permission, setuid, setgid and sticky
  // bits while dropping the file type.
  mode_t mode_of(const std::string& path) const {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  ScratchDir scratch_;
  // These initializers rely on declaration order: scratch_ is built first, so its path is ready
  // when parent_ and path_ are formed.
  std::string parent_ = scratch_.path() + "/parent";
  std::string path_ = parent_ + "/archive";
};

TEST_F(ArchiveDirectoryFile, WriterFlushesTheDirectoryAndItsEntryInTheParentEveryTime) {
  // Whether it was created now or before, and whatever the path's spelling,
  // a writer flushes the directory and the one that really holds it. A
  // reader flushes only the entry of a directory it creates.
  SysCalls recording = real_sys();
  // The lambda captures nothing, so it writes into the global g_flushed; it records the
  // descriptor's identity and then calls the real fsync, so the flush still happens.
  recording.fsync = [](int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0) g_flushed.emplace_back(st.st_dev, st.st_ino);
    return real_sys().fsync(fd);
  };
  // The trailing slashes check that the spelling of the path does not change which directories are
  // flushed; a reader of an existing directory flushes nothing.
  const struct {
    const char* name;
    bool exists;
    const char* suffix;
    Access access;
    bool flushes_directory;
    bool flushes_parent;
  } cases[] = {
      {"writer, new", false, "", Access::Write, true, true},
      {"writer, existing", true, "", Access::Write, true, true},
      {"writer, new, trailing slash", false, "/", Access::Write, true, true},
      {"writer, existing, trailing slashes", true, "//", Access::Write, true, true},
      {"reader, new", false, "/", Access::Read, false, true},
      {"reader, existing", true, "", Access::Read, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent_);
    fs::create_directory(parent_);
    if (c.exists) fs::create_directory(path_);
    g_flushed.clear();
    sys() = recording;
    // The recording seam is in place only for this call and is put back at once, so later calls
    // are not recorded.
    ArchiveDirectory::open(path_ + c.suffix, c.access);
    sys() = real_sys();
    // Gathering into a set makes a directory flushed twice count once, and the size check below
    // rules out any other directory being flushed.
    const std::set<std::pair<dev_t, ino_t>> flushed(g_flushed.begin(), g_flushed.end());
    EXPECT_EQ(flushed.count(identity_of(path_)), c.flushes_directory ? 1u : 0u);
    EXPECT_EQ(flushed.count(identity_of(parent_)), c.flushes_parent ? 1u : 0u);
    EXPECT_EQ(flushed.size(), (c.flushes_directory ? 1u : 0u) + (c.flushes_parent ? 1u : 0u));
  }
}

TEST_F(ArchiveDirectoryFile, FailedFlushIsAnError) {
  // For a writer the first flush is the directory and the second is its parent, so nth picks which
  // one fails and the message names that path.
  const std::string eio = "Input/output error (os error 5) at path ";
  const struct {
    const char* name;
    bool exists;
    Access access;
    int nth;
    std::string error;
  } cases[] = {
      {"writer: the directory", true, Access::Write, 1, eio + debug_quote(path_)},
      {"writer: the parent", true, Access::Write, 2, eio + debug_quote(parent_)},
      {"reader that creates it: the parent", false, Access::Read, 1, eio + debug_quote(parent_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(parent_);
    fs::create_directory(parent_);
    if (c.exists) fs::create_directory(path_);
    // The injected failure lives only for this iteration, and nth chooses which fsync call fails.
    const Injected fault({{Call::Fsync, EIO, 0, c.nth}});
    EXPECT_THROW_MSG(open(c.access), c.error);
  }
}

TEST_F(ArchiveDirectoryFile, OperationsStayInTheDirectoryOpened) {
  fs::create_directory(parent_);
  const ArchiveDirectory directory = open();
  // Moved away, and something else put in its place: the handle follows
  // the directory, not the path.
  const std::string moved = parent_ + "/moved";
  // After the rename, path_ names a new empty directory, which must stay empty if every call below
  // goes through the handle.
  fs::rename(path_, moved);
  fs::create_directory(path_);

  directory.make_directories("tile/0/x001");
  directory.replace_file("checkpoint", "first\n");
  directory.replace_file("checkpoint", "second\n");
  directory.replace_file("tile/0/x001/002", "tile bytes", 0640);
  ArchiveDirectory::Opened made = directory.open_or_create("state", 0600, "state file");
  EXPECT_TRUE(made.created);
  EXPECT_FALSE(directory.open_or_create("state", 0600, "state file").created);
  directory.sync_directory("tile/0");
  directory.sync();

  EXPECT_TRUE(fs::is_empty(path_));
  EXPECT_EQ(read_file(moved + "/checkpoint"), "second\n");
  EXPECT_EQ(read_file(moved + "/tile/0/x001/002"), "tile bytes");
  // Made directories and default files come out as 0755 and 0644 less a umask of 0022, which these
  // expectations assume; 0640 and 0600 are asked for explicitly and hold no bit that umask clears.
  EXPECT_EQ(mode_of(moved + "/tile"), 0755u & ~0022u);
  EXPECT_EQ(mode_of(moved + "/checkpoint"), 0644u & ~0022u);
  EXPECT_EQ(mode_of(moved + "/tile/0/x001/002"), 0640u);
  EXPECT_EQ(mode_of(moved + "/state"), 0600u);
  EXPECT_TRUE(directory.status("checkpoint").has_value());
  EXPECT_FALSE(directory.status("tile/9/none").has_value());
  // No temporary file is left beside a replaced one.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(moved)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"checkpoint", "state", "tile"}));
  // remove_file reports whether something was removed, so a second call on the same name gives
  // false.
  EXPECT_TRUE(directory.remove_file("state"));
  EXPECT_FALSE(directory.remove_file("state"));
  // Only an empty directory is removed.
  directory.make_directories("tile/0/001.p");
  // tile/0 still holds x001 and 001.p, and tile/7 never existed; both give false rather than an
  // error.
  EXPECT_FALSE(directory.remove_empty_directory("tile/0"));
  EXPECT_FALSE(directory.remove_empty_directory("tile/7"));
  // Files removed by name from one directory: those that are there.
  write_file(moved + "/tile/0/001.p/3", "partial");
  write_file(moved + "/tile/0/001.p/9", "partial");
  const std::vector<std::string> widths = {"1", "3", "9"};
  // Of the names 1, 3 and 9, only 3 and 9 exist, so two are removed. A second pass finds none, and
  // a missing directory at either level gives nullopt rather than zero.
  EXPECT_EQ(directory.remove_files_in("tile/0/001.p", widths), 2u);
  EXPECT_EQ(directory.remove_files_in("tile/0/001.p", widths), 0u);
  EXPECT_EQ(directory.remove_files_in("tile/0/002.p", widths), std::nullopt);
  EXPECT_EQ(directory.remove_files_in("tile/8/001.p", widths), std::nullopt);
  // With both files gone, 001.p is empty and is removed, while its sibling x001 and that
  // directory's file stay.
  EXPECT_TRUE(directory.remove_empty_directory("tile/0/001.p"));
  EXPECT_FALSE(fs::exists(moved + "/tile/0/001.p"));
  EXPECT_TRUE(fs::exists(moved + "/tile/0/x001/002"));
}

TEST_F(ArchiveDirectoryFile, NoLinkIsFollowedAndNoPathLeavesTheDirectory) {
  fs::create_directory(parent_);
  const ArchiveDirectory directory = open();
  const std::string outside = scratch_.path() + "/outside";
  fs::create_directory(outside);
  write_file(outside + "/file", "outside");
  fs::create_directory_symlink(outside, path_ + "/tile");
  fs::create_symlink(outside + "/file", path_ + "/checkpoint");

  // A directory opened without following a link finds none there.
  const std::string refused =
      "Not a directory (os error 20) at path " + debug_quote(path_ + "/tile");
  // make_directories and replace_file both stop at the linked tile with ENOTDIR naming the link's
  // path, while open_file reports the link as not a regular file.
  EXPECT_THROW_MSG(directory.make_directories("tile/0"), refused);
  EXPECT_THROW_MSG(directory.replace_file("tile/0", "x"), refused);
  EXPECT_THROW_MSG(directory.open_file("checkpoint", File::Mode::Read, "checkpoint"),
                   "checkpoint is not a regular file (a symbolic link) at path " +
                       debug_quote(path_ + "/checkpoint"));
  // Each of these is refused with the same message: empty, absolute, climbing with .., an empty
  // component, a . component and a trailing slash.
  for (const char* bad : {"", "/etc/passwd", "../outside/file", "a//b", "a/./b", "a/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW_MSG(directory.open_or_create(bad, 0600, "file"),
                     "not a path inside the archive directory: " + debug_quote(bad));
  }
  // Replacing a link replaces the link, never what it points to.
  directory.replace_file("checkpoint", "new");
  // The outside file keeps its bytes, while the path in the archive now holds the new content.
  EXPECT_EQ(read_file(outside + "/file"), "outside");
  EXPECT_EQ(read_file(path_ + "/checkpoint"), "new");
  EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "file");
}

TEST_F(ArchiveDirectoryFile, FailedReplacementLeavesTheOldFileAndNoTemporary) {
  fs::create_directory(parent_);
  const ArchiveDirectory directory = open();
  directory.replace_file("checkpoint", "old");
  // Each of these calls is failed in turn with ENOSPC during a replacement.
  for (const Call call : {Call::Pwrite, Call::Fdatasync, Call::Renameat}) {
    SCOPED_TRACE(static_cast<int>(call));
    {
      const Injected fault({{call, ENOSPC}});
      EXPECT_THROW(directory.replace_file("checkpoint", "new"), Error);
    }
    // The old bytes survive and the directory holds exactly one entry, so any temporary the
    // attempt made is gone.
    EXPECT_EQ(read_file(path_ + "/checkpoint"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(path_), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace talvenmar
