/*
 * Swaps the system-call table behind sys() for FAULTY, whose entries count each call of their kind
 * and ask the injected Fault list what to do before calling through to real_sys(). next_act makes
 * the decision for each call: go ahead for real, move only part of the bytes, or fail. status_call
 * and transfer_call turn that decision into a return value and errno. inject must come before the
 * file work so that counts start from zero, and heal puts the real table back. All of this state
 * lives in process-wide globals, so only one set of faults is in force at a time.
 */
#include "fault_injection.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/file_io.hpp"

namespace talvenmar::testing {
namespace {

// The faults in force, scanned in order on every faulty call.
std::vector<Fault> g_faults;
// One counter per Call kind, indexed by its enum value and zeroed by inject.
int g_calls[static_cast<int>(Call::Count)];

enum class Act { Real, Partial, Fail };

// True while a pause callback runs, so that the calls it makes are neither counted nor faulted.
bool g_pausing = false;

// Counts the call and then takes the first matching non-pause fault that triggers, leaving `fault`
// pointing at it. With nth=2 and partial=3, call 2 answers Partial and call 3 answers Fail
// (nth+1); with partial=0 and nth=2, call 2 fails.
Act next_act(Call call, const Fault*& fault) {
  if (g_pausing) return Act::Real;
  const int n = ++g_calls[static_cast<int>(call)];
  for (const Fault& f : g_faults) {
    if (f.call != call) continue;
    fault = &f;
    // A pause fault never fails a call; the scan goes on after it, so a pause and a failure can
    // share one kind.
    if (f.pause) {
      if (n == f.nth) {
        g_pausing = true;
        f.pause();
        g_pausing = false;
      }
      continue;
    }
    if (f.partial > 0 && n == f.nth) return Act::Partial;
    if (n == f.nth + (f.partial > 0 ? 1 : 0)) return Act::Fail;
  }
  return Act::Real;
}

// For the calls that answer 0 or -1.
template <typename Real, typename... Args>
int status_call(Call call, Real real, Args... args) {
  const Fault* fault = nullptr;
  // A failure sets errno from the fault and returns -1 without making the real call.
  if (next_act(call, fault) == Act::Fail) {
    errno = fault->err;
    return -1;
  }
  return real(args...);
}

// For the calls that move bytes.
template <typename Real, typename Buffer>
ssize_t transfer_call(Call call, Real real, int fd, Buffer buffer, std::size_t size, off_t offset) {
  const Fault* fault = nullptr;
  switch (next_act(call, fault)) {
    case Act::Real:
      return real(fd, buffer, size, offset);
    case Act::Partial:
      // Passes at most `partial` bytes to the real call, so the short transfer really happens.
      return real(fd, buffer, std::min(size, fault->partial), offset);
    case Act::Fail:
      break;
  }
  // err 0 stands for end of file or a full device: 0 bytes and no errno.
  if (fault->err == 0) return 0;
  errno = fault->err;
  return -1;
}

// Each entry counts its own Call kind, except close, which goes straight to the real call
// uncounted.
const SysCalls FAULTY = {
    [](const char* path, int flags, mode_t mode) {
      const Fault* fault = nullptr;
      if (next_act(Call::Open, fault) == Act::Fail) {
        errno = fault->err;
        return -1;
      }
      return real_sys().open(path, flags, mode);
    },
    [](int fd) { return real_sys().close(fd); },
    [](int fd, struct stat* st) { return status_call(Call::Fstat, real_sys().fstat, fd, st); },
    [](const char* path, struct stat* st) {
      return status_call(Call::Stat, real_sys().stat, path, st);
    },
    [](int fd, void* buffer, std::size_t size, off_t offset) {
      return transfer_call(Call::Pread, real_sys().pread, fd, buffer, size, offset);
    },
    [](int fd, const void* buffer, std::size_t size, off_t offset) {
      return transfer_call(Call::Pwrite, real_sys().pwrite, fd, buffer, size, offset);
    },
    [](int fd) { return status_call(Call::Fdatasync, real_sys().fdatasync, fd); },
    [](int fd, off_t length) {
      return status_call(Call::Ftruncate, real_sys().ftruncate, fd, length);
    },
    [](int fd, int operation) { return status_call(Call::Flock, real_sys().flock, fd, operation); },
    [](const char* path, mode_t mode) {
      return status_call(Call::Mkdir, real_sys().mkdir, path, mode);
    },
    [](int fd) { return status_call(Call::Fsync, real_sys().fsync, fd); },
    [](int dirfd, const char* name, int flags, mode_t mode) {
      return status_call(Call::Openat, real_sys().openat, dirfd, name, flags, mode);
    },
    [](int dirfd, const char* name, struct stat* st, int flags) {
      return status_call(Call::Fstatat, real_sys().fstatat, dirfd, name, st, flags);
    },
    [](int dirfd, const char* name, mode_t mode) {
      return status_call(Call::Mkdirat, real_sys().mkdirat, dirfd, name, mode);
    },
    [](int from_dirfd, const char* from, int to_dirfd, const char* to) {
      return status_call(Call::Renameat, real_sys().renameat, from_dirfd, from, to_dirfd, to);
    },
    [](int dirfd, const char* name, int flags) {
      return status_call(Call::Unlinkat, real_sys().unlinkat, dirfd, name, flags);
    },
};

}  // namespace

// Installs FAULTY only after the faults and zeroed counts are in place.
void inject(std::vector<Fault> faults) {
  g_faults = std::move(faults);
  std::fill(std::begin(g_calls), std::end(g_calls), 0);
  sys() = FAULTY;
}

// Restores the real table before dropping the faults that FAULTY reads.
void heal() {
  sys() = real_sys();
  g_faults.clear();
}

}  // namespace talvenmar::testing
