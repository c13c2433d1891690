/*
 * Carries a file's exact bytes out as numbered QR frame pictures and reads them back from
 * photographs. Sending reads the whole file and picks a chunk size: either the one given, capped
 * at the file's size, or the largest that keeps the symbols at the camera version. It then draws
 * the pictures while a progress line advances and reports frames, chunk size, symbol version,
 * directory and SHA-256. Receiving sends every picture through format detection and the optical
 * companion into one FrameGathering, warns about each picture without a frame, and ends with the
 * negative status while any frame is missing. Only a complete gathering yields the payload,
 * written to standard output or atomically to the file given.
 */
#include "talvenmar/qr_commands.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "optical/frame_pictures.hpp"
#include "optical/optical_companion.hpp"
#include "optical/optical_frame_codec.hpp"
#include "optical/symbol_text.hpp"
#include "talvenmar/input.hpp"
#include "talvenmar/output_file.hpp"

namespace talvenmar::people {
namespace {

// Missing frames named in one message; the rest are counted.
constexpr std::size_t NAMED_MISSING_RUNS = 20;

// How a file named on the command line is shown in messages.
std::string shown(std::string_view name) {
  // "-" is standard input, so it is named in words rather than quoted.
  return name == "-" ? std::string("standard input") : debug_quote(name);
}

std::string hex_of(const Digest& digest) { return to_hex(digest.data(), digest.size()); }

// The picture's format from its first bytes, whatever its name says.
std::optional<PictureFormat> format_of(std::string_view bytes) {
  // The format is chosen by signature bytes: PNG's eight-byte signature, then JPEG's
  // start-of-image marker with the first byte of the next marker.
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return PictureFormat::Png;
  if (bytes.starts_with("\xff\xd8\xff")) return PictureFormat::Jpeg;
  // A binary PGM starts "P5" and then white space; the size test makes bytes[2] readable, so "P5"
  // alone or "P5x" gives no format.
  if (bytes.size() > 2 && bytes.starts_with("P5") &&
      std::string_view(" \t\r\n").find(bytes[2]) != std::string_view::npos) {
    return PictureFormat::Pgm;
  }
  // Anything else, an empty file included, is refused by the caller.
  return std::nullopt;
}

// "frames missing: 3, 7-9 of 120": the missing frames numbered from 1, as the
// page shows them, runs of them joined; past NAMED_MISSING_RUNS runs, how many
// more are missing.
std::string missing_frames(const FrameGathering& gathering) {
  std::string text = "frames missing: ";
  std::uint64_t named = 0;
  // Each run is inclusive at both ends, so a run from 7 to 9 counts three frames.
  const std::vector<FrameGathering::Run> runs = gathering.missing_runs(NAMED_MISSING_RUNS);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(runs[i].first);
    if (runs[i].last > runs[i].first) text += "-" + std::to_string(runs[i].last);
    // For the runs 3 and 7-9, named becomes 1 + 3 = 4.
    named += runs[i].last - runs[i].first + 1;
  }
  // With 120 frames of which 112 were received, 8 are absent; 4 of them were named, so the text
  // ends " and 4 more of 120". When the runs cover every absent frame, nothing is added.
  const std::uint64_t absent = gathering.total() - gathering.received();
  if (absent > named) text += " and " + std::to_string(absent - named) + " more";
  return text + " of " + std::to_string(gathering.total());
}

// The frames found in one picture file are added to `gathering`; answers
// whether there was any. Throws Error naming the picture when it cannot be
// read or shows a frame that does not belong.
bool gather_picture(OpticalCompanion& companion, std::string_view name, FrameGathering& gathering) {
  // A result longer than MAX_PICTURE_BYTES is taken by the check below as a file that is too
  // large.
  const std::string bytes = read_at_most(name, MAX_PICTURE_BYTES);
  if (bytes.size() > MAX_PICTURE_BYTES) {
    throw Error(ErrorKind::InvalidArgument, "cannot read the picture " + shown(name) +
                                                ": it is larger than " +
                                                std::to_string(MAX_PICTURE_BYTES >> 20) + " MiB");
  }
  const std::optional<PictureFormat> format = format_of(bytes);
  if (!format) {
    throw Error(ErrorKind::InvalidArgument, "cannot read the picture " + shown(name) +
                                                ": it is not a PNG, JPEG or binary PGM picture");
  }
  std::vector<std::string> texts;
  try {
    texts = companion.read_symbols(bytes, *format);
  } catch (const Error& error) {
    // The companion's error keeps its kind and causes; only the picture's name is put in front of
    // its message.
    throw Error(error.kind(), "cannot read the picture " + shown(name) + ": " + error.message(),
                error.causes());
  }
  bool found = false;
  for (const std::string& text : texts) {
    try {
      // add() comes first so that every text is added even after a frame was found; `found ||
      // add(...)` would skip the rest by short-circuit.
      found = gathering.add(text) || found;
    } catch (const Error& error) {
      throw Error(error.kind(), "the picture " + shown(name) + ": " + error.message(),
                  error.causes());
    }
  }
  return found;
}

}  // namespace

int run_qr_send(Session& session) {
  const cmdline::Values& values = session.values();
  const std::string_view file = values.text("file");
  const std::string directory(values.text("output"));
  const std::optional<std::uint64_t> given_chunk = values.optional_number("chunk_size");
  // An absent option is not equal to 0, so only an explicit --chunk-size 0 is refused here.
  if (given_chunk == 0u) {
    throw Error(ErrorKind::InvalidArgument, "--chunk-size must be at least 1 byte");
  }
  const QrDrawOptions options = qr_draw_options(session.settings());
  const std::string payload = read_at_most(file, std::numeric_limits<std::size_t>::max() - 1);
  // An empty file is refused before any chunk size is worked out, so the cap below never yields 0
  // from a given size.
  if (payload.empty()) {
    throw Error(ErrorKind::InvalidArgument,
                shown(file) + " is empty: an empty file has no frames to send");
  }
  // A given size is capped at the payload: --chunk-size 5000 on a 1200-byte file gives 1200, and
  // so one frame.
  const std::uint64_t chunk =
      given_chunk ? std::min<std::uint64_t>(*given_chunk, payload.size())
                  : largest_chunk_size(payload.size(), QR_CAMERA_VERSION, options.level);
  // Only largest_chunk_size can give 0 here, since a given size is at least 1 and the payload is
  // not empty.
  if (chunk == 0) {
    throw Error(ErrorKind::InvalidArgument, "no chunk size keeps the symbols at version " +
                                                std::to_string(QR_CAMERA_VERSION) +
                                                " or below: give --chunk-size");
  }
  const std::uint64_t frames = frame_count(payload.size(), chunk);
  int version = 0;
  {
    // The scope ends the progress line, which its destructor clears, before the warning and the
    // report are written.
    Progress progress("drawing frames", frames);
    FramePicturesCall call;
    call.directory_name = "--output";
    call.progress = [&](std::uint64_t written) { progress.advance(written); };
    // The version returned is that of the symbols actually drawn, which the check below compares
    // with QR_CAMERA_VERSION.
    version = write_frame_pictures(directory, payload, chunk, options, call);
  }
  if (version > QR_CAMERA_VERSION) {
    warn("the symbols are of version " + std::to_string(version) + ", above " +
         std::to_string(QR_CAMERA_VERSION) +
         ", the largest that a camera is known to read; a smaller --chunk-size makes smaller "
         "symbols");
  }
  const std::string sha256_hex = hex_of(sha256(payload));
  Report& report = session.report();
  if (report.json()) {
    report.object({{"frames", frames},
                   {"chunk_size", chunk},
                   {"version", version},
                   {"directory", json_text(directory)},
                   {"sha256", sha256_hex}});
  } else {
    report.fact("frames", frames);
    report.fact("chunk_size", chunk);
    report.fact("version", static_cast<std::uint64_t>(version));
    // line_with_file_name escapes a name that holds a backslash or a line break, so the report
    // keeps one fact per line.
    report.line(line_with_file_name("directory ", directory));
    report.fact("sha256", sha256_hex);
  }
  return STATUS_SUCCESS;
}

int run_qr_receive(Session& session) {
  const cmdline::Values& values = session.values();
  const std::vector<std::string_view> pictures = values.texts("picture");
  const std::optional<std::string_view> out = values.optional_text("output");
  Report& report = session.report();
  // Without --output the payload itself is the report, which cannot share standard output with a
  // JSON object.
  if (report.json() && !out) {
    throw Error(ErrorKind::InvalidArgument,
                "--json needs --output: without it the received bytes go to standard output");
  }
  FrameGathering gathering;
  std::vector<std::string_view> without_frames;
  {
    OpticalCompanion companion;
    Progress progress("reading pictures", pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      // A picture that yields no frame is not an error; it is kept for a warning once every
      // picture has been read.
      if (!gather_picture(companion, pictures[i], gathering)) {
        without_frames.push_back(pictures[i]);
      }
      progress.advance(i + 1);
    }
  }
  for (const std::string_view name : without_frames) warn("no frame found in " + shown(name));
  // Both failing cases end with status 1 and a reason on standard error, and nothing goes to
  // standard output.
  if (gathering.received() == 0) {
    warn_negative("no frame found in the pictures");
    return STATUS_NEGATIVE;
  }
  if (gathering.received() < gathering.total()) {
    warn_negative(missing_frames(gathering));
    return STATUS_NEGATIVE;
  }
  // The payload is asked for only once every frame of the total has been received.
  const std::string payload = gathering.payload();
  if (!out) {
    // The bytes are written as they are, with no facts after them.
    report.text(payload);
    return STATUS_SUCCESS;
  }
  // The file is written before the facts are reported, so a failed write ends the command before
  // any report.
  write_file_atomically(std::string(*out), payload);
  const std::string sha256_hex = hex_of(sha256(payload));
  if (report.json()) {
    report.object(
        {{"size", payload.size()}, {"sha256", sha256_hex}, {"frames", gathering.total()}});
  } else {
    report.fact("size", payload.size());
    report.fact("sha256", sha256_hex);
    report.fact("frames", gathering.total());
  }
  return STATUS_SUCCESS;
}

}  // namespace talvenmar::people
