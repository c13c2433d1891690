// The optical helper program, talvenmar-archive-optical, seen from the main
// program: it draws QR symbols as PNG pictures and finds symbols in pictures
// with the shared QR and picture libraries, which the main program (one static
// executable, for its start-up time) does not link. It is started only when
// pictures are needed, and found only from the program's own location.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "optical/qr_options.hpp"

namespace talvenmar {

inline constexpr char OPTICAL_HELPER_NAME[] = "talvenmar-archive-optical";

// The helper beside the running program, else in
// ../libexec/talvenmar-archive/ from the program's directory: the first
// executable regular file there. Throws Error naming both places when
// neither holds anything, else naming the first place and what it holds
// instead ("is not executable (mode 0644)", "is a directory, not an
// executable file").
std::string locate_optical_helper();

// One running helper, talked to over a socket pair; ended when dropped.
class OpticalCompanion {
 public:
  // Starts the helper at `path` (locate_optical_helper() by default).
  OpticalCompanion();
  explicit OpticalCompanion(const std::string& path);
  ~OpticalCompanion();
  OpticalCompanion(const OpticalCompanion&) = delete;
  OpticalCompanion& operator=(const OpticalCompanion&) = delete;

  // The smallest version holding `text` as one alphanumeric segment at
  // `level`; 0 when none does.
  int smallest_version(std::string_view text, QrLevel level);
  // `text` in a symbol of exactly `version`, drawn as a PNG.
  std::string draw_png(std::string_view text, int version, const QrDrawOptions& options);
  // The contents of every QR symbol found in a picture. Throws Error with the
  // helper's message when the picture cannot be read.
  std::vector<std::string> read_symbols(std::string_view picture, PictureFormat format);
  // The helper's process id.
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> call(std::initializer_list<std::string_view> request);

  std::string path_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace talvenmar
