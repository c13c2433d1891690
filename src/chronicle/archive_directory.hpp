// The directory of an archive that outlives the run, opened once per process.
//
// The path is resolved a single time, when the directory is opened (it may be
// or contain a symbolic link then); every later file operation is relative to
// the descriptor kept open, never to the path. A directory renamed, removed
// or replaced by a link to another archive while the process runs changes
// nothing for it: it goes on working in the directory it opened.
//
// Paths given to the operations are relative to the directory: one or more
// names separated by "/", none of them empty, "." or "..". No symbolic link
// is followed in any of them. Every system call goes through sys().
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_io.hpp"

namespace talvenmar {

class ArchiveDirectory {
 public:
  // Who opens the archive.
  enum class Access {
    // A process that writes: the directory must be owned by the effective
    // user and not writable by its group or others (else "archive directory
    // ... at path "<path>""); the directory and the entry in its parent are
    // flushed to stable storage at once, so an entry whose flush failed or
    // never happened before is flushed now.
    Write,
    // A process that only reads: anyone's directory it may read.
    Read,
  };

  // Opens the directory at `path`. A missing one is created (mode 0700; its
  // parent must exist) and its entry in the parent flushed. Throws the
  // operating system's text followed by " at path "<path>"" ("Not a
  // directory (os error 20)" for something else in its place), or the
  // refusal of a writer's checks.
  static ArchiveDirectory open(const std::string& path, Access access);

  ArchiveDirectory(ArchiveDirectory&&) noexcept = default;
  ArchiveDirectory& operator=(ArchiveDirectory&&) noexcept = default;

  // The path as given, for messages only.
  const std::string& path() const { return path_; }
  // `relative` joined to the path, for messages only.
  std::string path_of(std::string_view relative) const;
  int descriptor() const { return directory_.descriptor(); }

  // The status of `relative` itself (a symbolic link is not followed), or
  // nothing when it does not exist. Throws other failures with its path.
  std::optional<struct stat> status(std::string_view relative) const;

  // Opens the file at `relative` (Read or ReadWrite); answers the operating
  // system's error number instead of throwing.
  std::optional<File> open_file(std::string_view relative, File::Mode mode, int& error) const;
  // The same, throwing the operating system's text with the path; something
  // other than a regular file in its place is named as such ("<what> is not a
  // regular file (a symbolic link) at path ...").
  File open_file(std::string_view relative, File::Mode mode, std::string_view what) const;
  // The same, answering nothing when there is no file at `relative`.
  std::optional<File> open_existing(std::string_view relative, File::Mode mode,
                                    std::string_view what) const;

  struct Opened {
    File file;
    bool created = false;
  };
  // Opens the regular file at `relative` for reading and writing, creating it
  // (exclusively, `permissions` less the umask) when missing; one created by
  // another process meanwhile is opened as found. Refuses what is not a
  // regular file as open_file does. A created file's directory entry is not
  // yet flushed: call sync() (or sync_directory()) once its content is.
  Opened open_or_create(std::string_view relative, mode_t permissions, std::string_view what) const;

  // Whether the umask applies to the permissions given for a new file or
  // directory, or they are set exactly (files for others to read).
  enum class Umask { Applies, Ignored };

  // Creates the directories of `relative` that are missing, each with
  // `permissions` (less the umask, unless it is ignored), and flushes the
  // entry of each one created in its parent. An existing one must be a
  // directory (no symbolic link).
  void make_directories(std::string_view relative, mode_t permissions = 0755,
                        Umask umask = Umask::Applies) const;

  // Replaces the file at `relative` (whose directory must exist) with
  // `bytes` in one step: writes a temporary file beside it (`permissions`
  // less the umask), flushes it, renames it over the old one and flushes the
  // directory. A reader sees the old content or the new, never a mix; a
  // crash leaves one of the two. On failure the temporary file is removed.
  void replace_file(std::string_view relative, std::string_view bytes,
                    mode_t permissions = 0644) const;

  // The first half of replace_file for many files at once: writes `bytes` to
  // a new file beside `relative` (whose directory must exist) under a
  // temporary name, with exactly `permissions`, and answers that name's path
  // relative to the directory. Nothing is flushed; the caller flushes the
  // file before it renames it into place. On failure the file is removed.
  std::string write_temporary(std::string_view relative, std::string_view bytes,
                              mode_t permissions) const;
  // Renames `from` to `to` in one step, replacing any file at `to`. Nothing
  // is flushed: the directories that hold them are, by sync_directory().
  void rename(std::string_view from, std::string_view to) const;

  // The second half of write_temporary for many files: `files` holds each
  // temporary name and the final one. Flushes every temporary file, renames
  // each into place, then flushes the directories that hold them; beyond 32
  // files, one flush of the whole file system before the renames and one
  // after instead. On failure the temporary files not yet renamed are
  // removed.
  void move_into_place(const std::vector<std::pair<std::string, std::string>>& files) const;

  // Removes the file at `relative`; false when there was none.
  bool remove_file(std::string_view relative) const;
  // Removes the files `names` (single names) from the directory at
  // `relative`, which is opened once for all of them; answers how many there
  // were, or nothing when there is no such directory.
  std::optional<std::size_t> remove_files_in(std::string_view relative,
                                             std::span<const std::string> names) const;
  // Removes the directory at `relative` when it is empty; false when there
  // was none or it still holds something.
  bool remove_empty_directory(std::string_view relative) const;

  // The names in the subdirectory at `relative` ("." and ".." left out), in
  // no particular order; nothing when there is none. Throws the operating
  // system's error with the path, for something other than a directory in
  // its place too.
  std::optional<std::vector<std::string>> names(std::string_view relative) const;

  // Flushes the archive directory's entries to stable storage.
  void sync() const;
  // Flushes the entries of the subdirectory at `relative`.
  void sync_directory(std::string_view relative) const;

 private:
  ArchiveDirectory(std::string path, File directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}

  // The directory that holds the last name of `relative`, opened name by
  // name without following links (the archive directory itself for a single
  // name), and that last name.
  struct Parent {
    std::optional<File> opened;  // absent: the archive directory itself
    int descriptor = -1;
    std::string name;
  };
  // Throws the failure to open a directory on the way with its path.
  Parent parent_of(std::string_view relative) const;
  // The same, answering that failure's error number (and, when `failed` is
  // given, the directory's path); throws only for a malformed path.
  std::optional<Parent> find_parent(std::string_view relative, int& error,
                                    std::string* failed) const;
  // The directory at `relative`, opened without following links; nothing
  // when it or a directory on the way is missing. Throws other failures.
  std::optional<File> open_subdirectory(std::string_view relative) const;

  std::string path_;
  File directory_;
};

// The ownership checks of a process that writes, on the status of the
// archive directory, its log or its dedup store (`what` names it in the
// message): refuses what is not owned by the effective user, what its group
// or others may write, and (`single_link`) a file with more than one hard
// link, with "<what> ... at path "<path>"".
void require_trusted(const struct stat& st, std::string_view what, const std::string& path,
                     bool single_link);

}  // namespace talvenmar
