// A uniquely named directory in the system's temporary directory, removed with
// everything in it when dropped.
#pragma once

#include <string>

namespace talvenmar {

class TempDir {
 public:
  // Creates "<base>/.tmpXXXXXX" (six random characters from A-Z, a-z, 0-9),
  // exclusively and with mode 0700; `base` is an absolute path. A taken name
  // is never reused: another is drawn, up to 65536 attempts, after which it
  // throws "too many temporary files exist at path "<base>"". Other failures
  // throw the operating system's text followed by " at path "<dir>"".
  static TempDir create(const std::string& base);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

  // Removes the directory now (recursively, errors ignored); idempotent.
  void remove() noexcept;

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes the most recently created TempDir that still exists, with the files
// directly inside it, using only async-signal-safe calls: for a signal handler
// that ends the process.
void remove_live_temp_dir_from_signal_handler() noexcept;

}  // namespace talvenmar
