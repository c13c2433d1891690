/*
 * Carries out the archive directory's file operations relative to the one directory descriptor
 * that open checks and keeps. Each relative path is validated by require_relative and walked name
 * by name in find_parent, which opens every directory on the way from the previous one's
 * descriptor and hands back the innermost descriptor with the last name; parent_of, status,
 * open_existing and the others differ only in whether a failure there is thrown, answered as an
 * error number, or read as absence. Writes go through a temporary file beside the target, made
 * durable with fsync and renamed over the target, after which the directory holding the entry is
 * flushed. Temporary names are kept distinct by the process id and a shared atomic counter.
 */
#include "chronicle/archive_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace talvenmar {
namespace {

// The path of the directory that holds `path`, for messages: a trailing "/"
// names the directory before it, not the directory itself.
std::string parent_for_messages(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are stripped first because parent_path of "a/b/" is "a/b"; once stripped,
  // "a/b/" gives "a". A lone "/" is kept, and its parent is "/".
  std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare name such as "archive" has an empty parent path, which is reported as the current
  // directory.
  return parent.empty() ? "." : parent;
}

// The flush goes to `fd`; `path` only names it in the thrown error.
void sync_descriptor(int fd, const std::string& path) {
  if (sys().fsync(fd) != 0) throw os_error_at(errno, path);
}

// Flushes the entries of the directory above the one open as `fd`: the
// directory that really holds it, whatever path led to it.
void sync_parent_of(int fd, const std::string& path) {
  const std::string parent = parent_for_messages(path);
  int errnum = 0;
  // Opening ".." from the descriptor reaches the directory that really holds the one opened, even
  // if `path` has since been renamed or led through a link; `parent` is only the text used in
  // errors.
  const std::optional<File> above = File::open_at(fd, "..", File::Mode::Directory, 0, errnum);
  if (!above) throw os_error_at(errnum, parent);
  sync_descriptor(above->descriptor(), parent);
}

// Shared by replace_file and write_temporary; with the process id it keeps temporary names apart
// across threads of this process and across concurrent processes.
std::atomic<unsigned> g_temporary_counter{0};

// Refuses a path that is not one or more names below the directory.
void require_relative(std::string_view relative) {
  // Splits on each "/" and checks every piece, so "", "/a", "a/" and "a//b" all yield an empty
  // name and are refused, while "logs/2" passes as "logs" and "2".
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view name = relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == "..") {
      throw Error("not a path inside the archive directory: " + debug_quote(std::string(relative)));
    }
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

}  // namespace

// Checks ownership, then the group and other write bits, then the link count, so only the first
// failing check is reported. The mode is printed with its permission and special bits, e.g. "0775"
// for a group-writable directory.
void require_trusted(const struct stat& st, std::string_view what, const std::string& path,
                     bool single_link) {
  const std::string where = " at path " + debug_quote(path);
  if (st.st_uid != geteuid()) {
    throw Error(ErrorKind::Refused, std::string(what) + " belongs to another user (uid " +
                                        std::to_string(st.st_uid) + ", not " +
                                        std::to_string(geteuid()) + ")" + where);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw Error(
        ErrorKind::Refused,
        std::string(what) + " can be written by its group or others (mode " + mode + ")" + where);
  }
  if (single_link && st.st_nlink > 1) {
    throw Error(ErrorKind::Refused,
                std::string(what) + " has " + std::to_string(st.st_nlink) + " hard links" + where);
  }
}

ArchiveDirectory ArchiveDirectory::open(const std::string& path, Access access) {
  int errnum = 0;
  std::optional<File> directory =
      File::open(path, File::Mode::Directory, File::Links::Follow, errnum);
  bool created = false;
  // ENOENT leads to mkdir; EEXIST from mkdir means another process created it first, so the open
  // is simply retried. Any other mkdir error, or a second failed open, is thrown with the path.
  if (!directory && errnum == ENOENT) {
    if (sys().mkdir(path.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      throw os_error_at(errno, path);
    }
    // Created, here or by another process in the meantime.
    directory = File::open(path, File::Mode::Directory, File::Links::Follow, errnum);
  }
  if (!directory) throw os_error_at(errnum, path);
  ArchiveDirectory result(path, std::move(*directory));
  // Only a writer is checked and flushed; a reader may open any directory it can read.
  if (access == Access::Write) {
    require_trusted(result.directory_.status(), "archive directory", path, false);
    // Whatever was created here before, by this process or an earlier one,
    // is durable once both flushes succeed.
    result.sync();
  }
  // The parent's entry is flushed when this call created the directory, and for every writer, so a
  // creation whose flush never happened earlier becomes durable too.
  if (created || access == Access::Write) sync_parent_of(result.descriptor(), path);
  return result;
}

std::string ArchiveDirectory::path_of(std::string_view relative) const {
  std::string joined = path_;
  // A slash is added only when missing: "arch" and "arch/" both join "x" as "arch/x".
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += relative;
  return joined;
}

std::optional<ArchiveDirectory::Parent> ArchiveDirectory::find_parent(std::string_view relative,
                                                                      int& error,
                                                                      std::string* failed) const {
  // Each name before the last is opened as a directory from the previous descriptor; the last name
  // is returned unopened. The File for the current step is held in `parent.opened` so
  // `parent.descriptor` stays valid, and is replaced by each deeper one.
  require_relative(relative);
  Parent parent;
  parent.descriptor = descriptor();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view name = relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) {
      parent.name = std::string(name);
      return parent;
    }
    std::optional<File> next = File::open_at(parent.descriptor, std::string(name).c_str(),
                                             File::Mode::Directory, 0, error);
    if (!next) {
      // `failed` is the prefix through the directory that could not be opened: for "a/b/c" with
      // "b" failing it is the archive path joined with "a/b".
      if (failed != nullptr) *failed = path_of(relative.substr(0, slash));
      return std::nullopt;
    }
    parent.opened = std::move(next);
    parent.descriptor = parent.opened->descriptor();
    start = slash + 1;
  }
}

ArchiveDirectory::Parent ArchiveDirectory::parent_of(std::string_view relative) const {
  int errnum = 0;
  std::string failed;
  std::optional<Parent> parent = find_parent(relative, errnum, &failed);
  if (!parent) throw os_error_at(errnum, failed);
  return std::move(*parent);
}

std::optional<struct stat> ArchiveDirectory::status(std::string_view relative) const {
  int errnum = 0;
  std::string failed;
  const std::optional<Parent> parent = find_parent(relative, errnum, &failed);
  if (!parent) {
    // A missing directory on the way means a missing file.
    if (errnum == ENOENT) return std::nullopt;
    throw os_error_at(errnum, failed);
  }
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a symbolic link report its own status rather than its target's.
  if (sys().fstatat(parent->descriptor, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_error_at(errno, path_of(relative));
  }
  return st;
}

std::optional<File> ArchiveDirectory::open_file(std::string_view relative, File::Mode mode,
                                                int& error) const {
  // A null `failed` means a failure on the way only sets `error`; a malformed path still throws
  // from require_relative.
  const std::optional<Parent> parent = find_parent(relative, error, nullptr);
  if (!parent) return std::nullopt;
  return File::open_at(parent->descriptor, parent->name.c_str(), mode, 0, error);
}

File ArchiveDirectory::open_file(std::string_view relative, File::Mode mode,
                                 std::string_view what) const {
  std::optional<File> file = open_existing(relative, mode, what);
  // Here absence is an error: it is thrown as ENOENT with the file's full path.
  if (!file) throw os_error_at(ENOENT, path_of(relative));
  return std::move(*file);
}

std::optional<File> ArchiveDirectory::open_existing(std::string_view relative, File::Mode mode,
                                                    std::string_view what) const {
  int errnum = 0;
  std::string failed;
  const std::optional<Parent> parent = find_parent(relative, errnum, &failed);
  if (!parent) {
    if (errnum == ENOENT) return std::nullopt;
    throw os_error_at(errnum, failed);
  }
  const std::string path = path_of(relative);
  std::optional<File> file =
      File::open_at(parent->descriptor, parent->name.c_str(), mode, 0, errnum);
  if (!file) {
    if (errnum == ENOENT) return std::nullopt;
    // Something other than a regular file in its place is named as such
    // (a symbolic link answers ELOOP, a socket ENXIO, a directory EISDIR).
    struct stat st;
    // For any failure other than ENOENT, the entry is examined without following links so
    // require_regular gets the first chance to describe what is there; the original error number
    // is thrown after it.
    if (sys().fstatat(parent->descriptor, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      require_regular(st, what, path);
    }
    throw os_error_at(errnum, path);
  }
  // A successful open is checked too, against the status of the descriptor actually opened.
  require_regular(file->status(), what, path);
  return file;
}

ArchiveDirectory::Opened ArchiveDirectory::open_or_create(std::string_view relative,
                                                          mode_t permissions,
                                                          std::string_view what) const {
  const Parent parent = parent_of(relative);
  const std::string path = path_of(relative);
  int errnum = 0;
  // Missing, then created by another process before this one could: opened
  // as found on the second round.
  for (int round = 0; round < 2; ++round) {
    // Round one: the open fails with ENOENT, then the exclusive create fails with EEXIST because
    // another process created the file in between; round two opens that file. Any other error
    // leaves the loop, and so does a second EEXIST, which is then reported.
    std::optional<File> file =
        File::open_at(parent.descriptor, parent.name.c_str(), File::Mode::ReadWrite, 0, errnum);
    if (file) {
      require_regular(file->status(), what, path);
      return {std::move(*file), false};
    }
    if (errnum != ENOENT) break;
    file = File::open_at(parent.descriptor, parent.name.c_str(), File::Mode::CreateNew, permissions,
                         errnum);
    if (file) return {std::move(*file), true};
    if (errnum != EEXIST) break;
  }
  struct stat st;
  if (sys().fstatat(parent.descriptor, parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    require_regular(st, what, path);
  }
  throw os_error_at(errnum, path);
}

// Walks "a/b/c" as "a", "a/b", "a/b/c", creating each with mkdirat from the descriptor of the one
// before; after the last name `start` passes the size and the loop ends.
void ArchiveDirectory::make_directories(std::string_view relative, mode_t permissions,
                                        Umask umask) const {
  require_relative(relative);
  std::optional<File> current;
  int at = descriptor();
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string name(relative.substr(start, slash - start));
    const std::string path = path_of(relative.substr(0, slash));
    bool created = false;
    if (sys().mkdirat(at, name.c_str(), permissions) == 0) {
      created = true;
      // The new entry lasts once the directory that holds it is flushed.
      sync_descriptor(at, parent_for_messages(path));
    } else if (errno != EEXIST) {
      throw os_error_at(errno, path);
    }
    int errnum = 0;
    std::optional<File> next = File::open_at(at, name.c_str(), File::Mode::Directory, 0, errnum);
    if (!next) throw os_error_at(errnum, path);
    // mkdirat applies the umask; fchmod on the opened directory sets exactly `permissions` when
    // the umask is ignored. Only directories created here are changed; existing ones keep their
    // mode.
    if (created && umask == Umask::Ignored && ::fchmod(next->descriptor(), permissions) != 0) {
      throw os_error_at(errno, path);
    }
    // `current` owns the opened directory so `at` stays valid for the next name.
    current = std::move(next);
    at = current->descriptor();
    start = slash + 1;
  }
}

void ArchiveDirectory::replace_file(std::string_view relative, std::string_view bytes,
                                    mode_t permissions) const {
  const Parent parent = parent_of(relative);
  // For "logs/index" in process 4321 with counter 7 the temporary is "logs/.index.tmp4321-7", in
  // the same directory as the target so the rename replaces it in one step.
  const std::string temporary = "." + parent.name + ".tmp" + std::to_string(getpid()) + "-" +
                                std::to_string(g_temporary_counter.fetch_add(1));
  const std::string temporary_path =
      path_of(std::string(relative.substr(0, relative.size() - parent.name.size())) + temporary);
  int errnum = 0;
  std::optional<File> file = File::open_at(parent.descriptor, temporary.c_str(),
                                           File::Mode::CreateNew, permissions, errnum);
  if (!file) throw os_error_at(errnum, temporary_path);
  try {
    file->write_all_at(bytes.data(), bytes.size(), 0);
    // The data is flushed before the rename so that, after a crash, the entry never names a file
    // whose content was not written.
    file->sync_data();
    if (sys().renameat(parent.descriptor, temporary.c_str(), parent.descriptor,
                       parent.name.c_str()) != 0) {
      throw os_error_at(errno, path_of(relative));
    }
  } catch (...) {
    // The temporary is removed on any failure, a failed rename included; the unlink's own result
    // is ignored so the first error propagates.
    sys().unlinkat(parent.descriptor, temporary.c_str(), 0);
    throw;
  }
  // The directory is flushed after the rename to make the new entry durable; if this throws, the
  // new content is already in place.
  sync_descriptor(parent.descriptor, parent_for_messages(path_of(relative)));
}

std::string ArchiveDirectory::write_temporary(std::string_view relative, std::string_view bytes,
                                              mode_t permissions) const {
  const Parent parent = parent_of(relative);
  const std::string temporary = "." + parent.name + ".tmp" + std::to_string(getpid()) + "-" +
                                std::to_string(g_temporary_counter.fetch_add(1));
  const std::string temporary_relative =
      std::string(relative.substr(0, relative.size() - parent.name.size())) + temporary;
  int errnum = 0;
  std::optional<File> file = File::open_at(parent.descriptor, temporary.c_str(),
                                           File::Mode::CreateNew, permissions, errnum);
  if (!file) throw os_error_at(errnum, path_of(temporary_relative));
  try {
    // fchmod overrides the umask applied at creation, so the file has exactly `permissions`,
    // unlike replace_file.
    if (::fchmod(file->descriptor(), permissions) != 0) {
      throw os_error_at(errno, path_of(temporary_relative));
    }
    file->write_all_at(bytes.data(), bytes.size(), 0);
  } catch (...) {
    sys().unlinkat(parent.descriptor, temporary.c_str(), 0);
    throw;
  }
  // The name is relative to the archive directory, ready to be handed to move_into_place.
  return temporary_relative;
}

void ArchiveDirectory::rename(std::string_view from, std::string_view to) const {
  const Parent source = parent_of(from);
  // Both parents are resolved separately, so `from` and `to` may lie in different subdirectories;
  // a failure carries the target's path.
  const Parent target = parent_of(to);
  if (sys().renameat(source.descriptor, source.name.c_str(), target.descriptor,
                     target.name.c_str()) != 0) {
    throw os_error_at(errno, path_of(to));
  }
}

bool ArchiveDirectory::remove_file(std::string_view relative) const {
  const Parent parent = parent_of(relative);
  if (sys().unlinkat(parent.descriptor, parent.name.c_str(), 0) == 0) return true;
  // A file already gone answers false rather than throwing.
  if (errno == ENOENT) return false;
  throw os_error_at(errno, path_of(relative));
}

std::optional<File> ArchiveDirectory::open_subdirectory(std::string_view relative) const {
  int errnum = 0;
  std::string failed;
  const std::optional<Parent> parent = find_parent(relative, errnum, &failed);
  if (!parent) {
    if (errnum == ENOENT) return std::nullopt;
    throw os_error_at(errnum, failed);
  }
  std::optional<File> directory =
      File::open_at(parent->descriptor, parent->name.c_str(), File::Mode::Directory, 0, errnum);
  if (!directory) {
    if (errnum == ENOENT) return std::nullopt;
    throw os_error_at(errnum, path_of(relative));
  }
  return directory;
}

std::optional<std::size_t> ArchiveDirectory::remove_files_in(
    std::string_view relative, std::span<const std::string> names) const {
  const std::optional<File> directory = open_subdirectory(relative);
  if (!directory) return std::nullopt;
  std::size_t removed = 0;
  for (const std::string& name : names) {
    // Names already missing are skipped and not counted: removing "a" and "b" where only "a"
    // exists answers 1. Another failure throws, leaving later names untouched.
    if (sys().unlinkat(directory->descriptor(), name.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      throw os_error_at(errno, path_of(std::string(relative) + "/" + name));
    }
  }
  return removed;
}

bool ArchiveDirectory::remove_empty_directory(std::string_view relative) const {
  const Parent parent = parent_of(relative);
  if (sys().unlinkat(parent.descriptor, parent.name.c_str(), AT_REMOVEDIR) == 0) return true;
  // ENOTEMPTY and EEXIST both mean the directory still holds entries, since POSIX allows either.
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return false;
  throw os_error_at(errno, path_of(relative));
}

std::optional<std::vector<std::string>> ArchiveDirectory::names(std::string_view relative) const {
  const std::optional<File> directory = open_subdirectory(relative);
  if (!directory) return std::nullopt;
  // The stream owns a descriptor of its own.
  const int fd = ::fcntl(directory->descriptor(), F_DUPFD_CLOEXEC, 0);
  DIR* const stream = fd < 0 ? nullptr : ::fdopendir(fd);
  if (stream == nullptr) {
    const int failure = errno;
    if (fd >= 0) ::close(fd);
    throw os_error_at(failure, path_of(relative));
  }
  std::vector<std::string> names;
  // readdir answers null both at the end and on error; errno is cleared first so a nonzero value
  // afterwards marks a read failure.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int failure = errno;
  ::closedir(stream);
  if (failure != 0) throw os_error_at(failure, path_of(relative));
  return names;
}

void ArchiveDirectory::sync() const { sync_descriptor(descriptor(), path_); }

void ArchiveDirectory::move_into_place(
    const std::vector<std::pair<std::string, std::string>>& files) const {
  // Beyond this many files a flush forces the whole file system at once.
  constexpr std::size_t FILES_FLUSHED_ONE_BY_ONE = 32;
  // With 33 or more files one syncfs before and one after replace the per-file and per-directory
  // flushes; with 32 or fewer each temporary file is opened and its data flushed.
  const bool whole_file_system = files.size() > FILES_FLUSHED_ONE_BY_ONE;
  const auto sync_file_system = [&] {
    if (::syncfs(descriptor()) != 0) throw os_error_at(errno, path_);
  };
  std::size_t moved = 0;
  try {
    if (whole_file_system) {
      sync_file_system();
    } else {
      for (const auto& [temporary, final_name] : files) {
        open_file(temporary, File::Mode::Read, "file").sync_data();
      }
    }
    // `moved` counts completed renames, so on failure the cleanup removes only the temporaries not
    // yet renamed, starting with the one whose rename failed; a failed flush leaves `moved` at 0
    // and removes them all.
    for (; moved < files.size(); ++moved) rename(files[moved].first, files[moved].second);
  } catch (...) {
    for (; moved < files.size(); ++moved) {
      try {
        remove_file(files[moved].first);
      } catch (const Error&) {
        // A temporary file left behind is never taken for the file.
      }
    }
    throw;
  }
  // The second syncfs makes the renamed entries durable in place of the per-directory flushes
  // below.
  if (whole_file_system) return sync_file_system();
  std::set<std::string> directories;
  for (const auto& [temporary, final_name] : files) {
    // Each final name's directory is collected once: "a/x" and "a/y" flush "a" a single time, and
    // a name without a slash flushes the archive directory itself.
    const std::size_t slash = final_name.rfind('/');
    directories.insert(slash == std::string::npos ? "" : final_name.substr(0, slash));
  }
  for (const std::string& directory : directories) {
    if (directory.empty()) {
      sync();
    } else {
      sync_directory(directory);
    }
  }
}

void ArchiveDirectory::sync_directory(std::string_view relative) const {
  // The last name is opened as a directory itself, so the subdirectory's entries are flushed, not
  // those of its parent.
  const Parent parent = parent_of(relative);
  int errnum = 0;
  const std::optional<File> directory =
      File::open_at(parent.descriptor, parent.name.c_str(), File::Mode::Directory, 0, errnum);
  if (!directory) throw os_error_at(errnum, path_of(relative));
  sync_descriptor(directory->descriptor(), path_of(relative));
}

}  // namespace talvenmar
