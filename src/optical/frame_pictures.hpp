// The frames of a payload drawn as QR symbols: one PNG picture per frame and
// a page that plays them, written into a directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "optical/optical_companion.hpp"
#include "optical/qr_options.hpp"

namespace talvenmar {

struct OpticalFrame;

// Draws the symbols of one payload's frames, all of one version: the smallest
// that holds the longest frame's text.
class FramePainter {
 public:
  // Throws Error when even version 40 at the options' level cannot hold the
  // longest frame. The payload must have at least one frame.
  FramePainter(OpticalCompanion& companion, std::string_view payload, std::uint64_t chunk_size,
               const QrDrawOptions& options);
  int version() const { return version_; }
  // The frame's symbol as a PNG picture.
  std::string draw(const OpticalFrame& frame) const;

 private:
  OpticalCompanion& companion_;
  QrDrawOptions options_;
  int version_ = 0;
};

// The picture file of frame `index` (from 0) of `total`: "frame-" and the
// frame's number from 1, zero-padded to at least 6 digits and to the width of
// `total`, so that the names sort bytewise in frame order; then ".png".
std::string frame_picture_name(std::uint64_t index, std::uint64_t total);

// The page that plays `total` frames from their picture files; for no
// frames, a page that says there is nothing to show.
std::string frames_page(std::uint64_t total);

// What a caller of write_frame_pictures says besides the frames.
struct FramePicturesCall {
  // What gave the directory, which the refusals name: the setting by default.
  std::string_view directory_name = "TALVENMAR_QR_IMAGE_DIR";
  // Told, after each picture written, how many are written.
  std::function<void(std::uint64_t written)> progress = {};
};

// Writes one picture per frame of `payload` and index.html into `dir`, which
// is created when missing (its parent must exist) and must otherwise be an
// empty directory. Every refusal (a directory that holds anything, a missing
// parent, a frame too large for a symbol, a missing optical helper) comes
// before anything is created; a failure while writing removes what this call
// created. Answers the symbols' version (0 for an empty payload, which has
// no frames). Throws Error.
int write_frame_pictures(const std::string& dir, std::string_view payload, std::uint64_t chunk_size,
                         const QrDrawOptions& options, const FramePicturesCall& call = {});

}  // namespace talvenmar
