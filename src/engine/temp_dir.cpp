/*
 * Creates a uniquely named private directory under the system temporary directory and removes it
 * with all its contents when the owning `TempDir` is dropped or `remove` is called.
 */
#include "engine/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "engine/error.hpp"
#include "engine/hex.hpp"

namespace talvenmar {
namespace {

constexpr int kMaxAttempts = 65536;
constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_name(std::mt19937_64& rng) {
  // sizeof counts the terminating NUL, so minus 2 gives the last index: 0 to 61 over the 62
  // characters.
  std::uniform_int_distribution<int> pick(0, sizeof kNameChars - 2);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kNameChars[pick(rng)];
  return name;
}

}  // namespace

std::string system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir != nullptr ? tmpdir : "/tmp";
  // A relative or empty TMPDIR is resolved against the working directory; an empty one yields the
  // working directory itself.
  if (!dir.empty() && dir.front() == '/') return dir;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) throw os_error(errno);
  std::string absolute = cwd;
  if (!dir.empty()) {
    if (absolute.back() != '/') absolute += '/';
    absolute += dir;
  }
  return absolute;
}

TempDir TempDir::create() {
  const std::string base = system_temp_dir();
  std::random_device seed;
  // The seed is built from two 32-bit draws because one draw would fill only half of the 64-bit
  // seed.
  std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string path = base;
    if (path.back() != '/') path += '/';
    path += random_name(rng);
    // Mode 0700 keeps the directory private to the user; mkdir fails with EEXIST instead of
    // reusing an existing path.
    if (::mkdir(path.c_str(), 0700) == 0) return TempDir(std::move(path));
    if (errno == EEXIST) continue;
    throw Error(os_error_text(errno) + " at path " + debug_quote(path));
  }
  throw Error("too many temporary files exist at path " + debug_quote(base));
}

// Clearing `other` makes its destructor remove nothing, so only one object owns the directory.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  // Errors are ignored and the path is cleared regardless, so a second call does nothing.
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace talvenmar
