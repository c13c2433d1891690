// Failures injected into the chronicle's file work through the system-call
// seam of base/file_io.hpp: the nth call of a kind fails, comes back empty,
// or moves only part of its bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace talvenmar::testing {

enum class Call {
  Open,
  Fstat,
  Stat,
  Pread,
  Pwrite,
  Fdatasync,
  Ftruncate,
  Flock,
  Mkdir,
  Fsync,
  Openat,
  Fstatat,
  Mkdirat,
  Renameat,
  Unlinkat,
  Count
};

// The nth call of a kind (counted from 1) fails with `err`, or comes back with
// 0 bytes when `err` is 0 (end of file, or a device that takes no more).
// With `partial` set, the nth call moves that many bytes for real and the
// call after it fails.
struct Fault {
  Call call;
  int err = 0;
  std::size_t partial = 0;
  int nth = 1;
  // When set, the nth call runs this first and then goes ahead for real
  // (`err` and `partial` unused): a pause part-way through the file work, in
  // which the test acts on the files. Calls made by `pause` itself are not
  // counted and never fail.
  std::function<void()> pause = nullptr;
};

// Puts the faults in force, counting calls afresh.
void inject(std::vector<Fault> faults);
// Restores the real calls.
void heal();

// Injects for its lifetime.
class Injected {
 public:
  explicit Injected(std::vector<Fault> faults) { inject(std::move(faults)); }
  ~Injected() { heal(); }
  Injected(const Injected&) = delete;
  Injected& operator=(const Injected&) = delete;
};

}  // namespace talvenmar::testing
