#include "base/temp_dir.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace talvenmar {
namespace {

constexpr int MAX_ATTEMPTS = 65536;
constexpr char NAME_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_name(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, sizeof NAME_CHARS - 2);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += NAME_CHARS[pick(rng)];
  return name;
}

// The live directory's path, readable from a signal handler. A TempDir sets it
// when created and clears it before removing the directory.
char g_live_path[4096];
std::atomic<bool> g_live{false};

void register_live(const std::string& path) {
  if (path.size() >= sizeof g_live_path) return;
  g_live.store(false);
  std::memcpy(g_live_path, path.c_str(), path.size() + 1);
  g_live.store(true);
}

}  // namespace

void remove_live_temp_dir_from_signal_handler() noexcept {
  if (!g_live.exchange(false)) return;
  const int dir = ::open(g_live_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buffer[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n <= 0) break;
      for (long offset = 0; offset < n;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short reclen;
        std::memcpy(&reclen, buffer + offset + 16, sizeof reclen);
        const char* name = buffer + offset + 19;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
          ::unlinkat(dir, name, 0);
        }
        offset += reclen;
      }
    }
    ::close(dir);
  }
  ::rmdir(g_live_path);
}

TempDir TempDir::create(const std::string& base) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    std::string path = base;
    if (path.back() != '/') path += '/';
    path += random_name(rng);
    // No signal may end the process between creating the directory and
    // registering it for the signal handlers to remove.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const bool created = ::mkdir(path.c_str(), 0700) == 0;
    const int err = errno;
    if (created) register_live(path);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (created) return TempDir(std::move(path));
    if (err == EEXIST) continue;
    throw Error(os_error_text(err) + " at path " + debug_quote(path));
  }
  throw Error("too many temporary files exist at path " + debug_quote(base));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  // The directory stays registered until it is gone, so that a signal that
  // ends the process part-way through the removal still finishes it.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  if (g_live.load() && path_ == g_live_path) g_live.store(false);
  path_.clear();
}

}  // namespace talvenmar
