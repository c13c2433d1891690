/*
 * Turns a payload's frames into QR PNG pictures plus a page that plays them, inside one directory.
 * PictureDirectory first checks the path without creating anything. FramePainter then asks the
 * optical helper for the one symbol version that holds the longest frame text. Only after both
 * steps is the directory created; each frame is then drawn and written under a zero-padded name,
 * with index.html last. PictureDirectory records every file it writes and whether it made the
 * directory, so a failure partway through removes exactly those.
 */
#include "optical/frame_pictures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "optical/optical_frame_codec.hpp"
#include "optical/symbol_text.hpp"

namespace talvenmar {
namespace {

// The number of decimal digits: 9 gives 1, 1000 gives 4.
std::size_t decimal_width(std::uint64_t n) { return std::to_string(n).size(); }

// The page, less the frame count and the names' width, which are put in
// front of the script.
constexpr char PAGE_HEAD[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Optical frames</title>
<style>
html, body { margin: 0; height: 100%; background: #fff; color: #000; font: 16px sans-serif; }
body { display: flex; flex-direction: column; }
#stage { flex: 1; min-height: 0; display: flex; align-items: center; justify-content: center; gap: 1.5em; padding: 0.5em; box-sizing: border-box; }
#symbol { height: 100%; max-width: calc(100vw - 12em); object-fit: contain; image-rendering: pixelated; }
#position { font-size: 1.4em; min-width: 8em; }
#controls { padding: 0.4em; text-align: center; border-top: 1px solid #ccc; }
#controls button, #controls input { font-size: 1em; margin: 0 0.3em; }
#controls input { width: 4em; }
</style>
</head>
<body>
)page";

// Shown instead of the player when there are no frames, because the player's show() takes indexes
// modulo FRAME_COUNT, which would then be zero.
constexpr char PAGE_EMPTY[] =
    R"page(<div id="stage"><p id="position">There is nothing to show: the payload is empty, so it has no frames.</p></div>
</body>
</html>
)page";

// frames_page inserts FRAME_COUNT and NAME_DIGITS right after the "use strict" line. pictureName
// pads the same way frame_picture_name does, so the page requests exactly the file names that were
// written.
constexpr char PAGE_PLAYER[] =
    R"page(<div id="stage"><img id="symbol" alt="QR symbol of the frame shown"><p id="position"></p></div>
<div id="controls">
<button id="previous" title="Previous frame (left arrow)">&#9664; Previous</button>
<button id="pause" title="Pause or play (space)">Pause</button>
<button id="next" title="Next frame (right arrow)">Next &#9654;</button>
<label>Frames per second <input id="rate" type="number" min="0.5" max="30" step="0.5" value="5"></label>
</div>
<script>
"use strict";
const symbol = document.getElementById("symbol");
const position = document.getElementById("position");
const pauseButton = document.getElementById("pause");
const rateInput = document.getElementById("rate");
let shown = 0;
let playing = true;
let timer = null;
function pictureName(index) {
  return "frame-" + String(index + 1).padStart(NAME_DIGITS, "0") + ".png";
}
function show(index) {
  shown = (index + FRAME_COUNT) % FRAME_COUNT;
  symbol.src = pictureName(shown);
  position.textContent = "frame " + (shown + 1) + " of " + FRAME_COUNT;
}
// The next frame comes one period after the shown one has been drawn, so
// that a slow picture is never skipped.
function schedule() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  const rate = Number(rateInput.value);
  if (playing && rate > 0 && symbol.complete) timer = setTimeout(() => show(shown + 1), 1000 / rate);
  pauseButton.textContent = playing ? "Pause" : "Play";
}
symbol.onload = schedule;
function step(delta) { playing = false; schedule(); show(shown + delta); }
document.getElementById("previous").onclick = () => step(-1);
document.getElementById("next").onclick = () => step(1);
pauseButton.onclick = () => { playing = !playing; schedule(); };
rateInput.onchange = schedule;
document.addEventListener("keydown", (event) => {
  if (event.target === rateInput) return;
  if (event.key === " ") { playing = !playing; schedule(); event.preventDefault(); }
  else if (event.key === "ArrowLeft") step(-1);
  else if (event.key === "ArrowRight") step(1);
});
// "#fps=2" after the page's name starts it at another speed.
const asked = /fps=([0-9.]+)/.exec(location.hash);
if (asked && Number(asked[1]) > 0) rateInput.value = asked[1];
show(0);
</script>
</body>
</html>
)page";

// Whether the open directory holds any entry besides "." and "..".
bool holds_anything(int dir_fd) {
  // The listing works on a duplicate because closedir closes the descriptor it is given, and the
  // caller's descriptor must stay open for the later writes.
  const int fd = dup(dir_fd);
  if (fd < 0) throw os_error(errno);
  DIR* const listing = fdopendir(fd);
  if (listing == nullptr) {
    const int errnum = errno;
    close(fd);
    throw os_error(errnum);
  }
  bool found = false;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  closedir(listing);
  return found;
}

int open_directory(const std::string& dir, std::string_view name) {
  // O_NOFOLLOW refuses a symbolic link as the final component, in line with the lstat check in
  // PictureDirectory.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw os_error_at(errno, dir).wrapped("cannot open " + std::string(name));
  return fd;
}

// The directory the pictures go to, and what this run created there.
class PictureDirectory {
 public:
  // Refuses a path that is not an empty directory or a new name in an
  // existing directory; creates nothing. `name` is what gave the path.
  PictureDirectory(const std::string& dir, std::string_view name) : dir_(dir), name_(name) {
    struct stat status {};
    // lstat does not follow a final symbolic link, so a link at the path is reported by its own
    // kind instead of being treated as the directory it points to.
    if (lstat(dir.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) {
        throw Error(name_ + " names " +
                    (S_ISREG(status.st_mode) ? "a regular file" : file_kind(status.st_mode)) +
                    ", not a directory: " + debug_quote(dir));
      }
      fd_ = open_directory(dir, name_);
      if (holds_anything(fd_)) {
        throw Error(name_ + " names a directory that is not empty: " + debug_quote(dir) +
                    "; the frames are written only into an empty or a new directory");
      }
      return;
    }
    if (errno != ENOENT) throw os_error_at(errno, dir).wrapped("cannot use " + name_);
    // For a bare name such as "frames", the parent is empty, which stands for the current
    // directory.
    std::string parent = std::filesystem::path(dir).parent_path().string();
    if (parent.empty()) parent = ".";
    struct stat parent_status {};
    if (stat(parent.c_str(), &parent_status) != 0 || !S_ISDIR(parent_status.st_mode)) {
      throw Error(name_ + " names a directory whose parent does not exist: " + debug_quote(dir));
    }
  }
  ~PictureDirectory() {
    if (fd_ >= 0) close(fd_);
  }
  PictureDirectory(const PictureDirectory&) = delete;
  PictureDirectory& operator=(const PictureDirectory&) = delete;

  // Creates the directory when it was missing.
  void create() {
    // A directory that already existed was opened by the constructor. So only a missing one is
    // made here, and only then is created_ set for undo.
    if (fd_ >= 0) return;
    if (mkdir(dir_.c_str(), 0777) != 0) {
      throw os_error_at(errno, dir_).wrapped("cannot create " + name_);
    }
    created_ = true;
    fd_ = open_directory(dir_, name_);
  }

  // Writes a new file; an existing name is never replaced.
  void write(const std::string& name, std::string_view bytes) {
    const int fd =
        openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw os_error_at(errno, dir_ + "/" + name);
    // The name is recorded before the bytes are written, so undo also removes a file that a failed
    // write left partial.
    written_.push_back(name);
    const int failed = write_all(fd, bytes);
    // A close failure is reported only when the write itself succeeded, so the first error is the
    // one that gets thrown.
    if (close(fd) != 0 && failed == 0) throw os_error_at(errno, dir_ + "/" + name);
    if (failed != 0) throw os_error_at(failed, dir_ + "/" + name);
  }

  // Removes what was written, and the directory when this run created it.
  void undo() noexcept {
    // Errors are ignored here because undo is noexcept and runs while another exception
    // propagates. The directory is removed only when this run made it; a directory that was
    // already there stays, emptied again.
    for (const std::string& name : written_) unlinkat(fd_, name.c_str(), 0);
    written_.clear();
    if (created_) rmdir(dir_.c_str());
  }

 private:
  std::string dir_;
  std::string name_;
  int fd_ = -1;
  bool created_ = false;
  std::vector<std::string> written_;
};

}  // namespace

FramePainter::FramePainter(OpticalCompanion& companion, std::string_view payload,
                           std::uint64_t chunk_size, const QrDrawOptions& options)
    : companion_(companion), options_(options) {
  // One version is chosen for all frames from the longest frame text, so every symbol has the same
  // size. A version of 0 is taken to mean that even version 40 cannot hold that text.
  const std::string longest = longest_symbol_text(payload, chunk_size);
  version_ = companion_.smallest_version(longest, options.level);
  if (version_ == 0) {
    // The message reports a chunk size of 0 as DEFAULT_CHUNK_SIZE, and a payload shorter than one
    // chunk by its own length.
    const std::uint64_t chunk = chunk_size == 0 ? DEFAULT_CHUNK_SIZE : chunk_size;
    throw Error("a frame of " + std::to_string(std::min<std::uint64_t>(chunk, payload.size())) +
                " bytes is too large for a QR symbol: its text of " +
                std::to_string(longest.size()) +
                " characters does not fit version 40 at error correction level " +
                level_letter(options.level) + "; use a smaller chunk size");
  }
}

std::string FramePainter::draw(const OpticalFrame& frame) const {
  return companion_.draw_png(symbol_text(frame), version_, options_);
}

std::string frame_picture_name(std::uint64_t index, std::uint64_t total) {
  const std::string number = std::to_string(index + 1);
  // Index 4 of a total of 12 gives "5" padded to 6 digits, so frame-000005.png. A total of 1234567
  // widens every name to 7 digits, so the names still sort in order.
  const std::size_t width = std::max<std::size_t>(6, decimal_width(total));
  return "frame-" + std::string(width - std::min(width, number.size()), '0') + number + ".png";
}

std::string frames_page(std::uint64_t total) {
  std::string page = PAGE_HEAD;
  if (total == 0) return page + PAGE_EMPTY;
  const std::size_t width = std::max<std::size_t>(6, decimal_width(total));
  std::string player = PAGE_PLAYER;
  const std::string constants = "const FRAME_COUNT = " + std::to_string(total) +
                                ";\nconst NAME_DIGITS = " + std::to_string(width) + ";\n";
  // 14 is the length of the "use strict" line including its newline, so the constants land right
  // after it.
  player.insert(player.find("\"use strict\";\n") + 14, constants);
  return page + player;
}

int write_frame_pictures(const std::string& dir, std::string_view payload, std::uint64_t chunk_size,
                         const QrDrawOptions& options, const FramePicturesCall& call) {
  PictureDirectory out(dir, call.directory_name);
  const std::uint64_t total = frame_count(payload.size(), chunk_size);
  std::optional<OpticalCompanion> companion;
  std::optional<FramePainter> painter;
  // An empty payload starts no helper and needs none, so it succeeds even where the helper is
  // missing.
  if (total > 0) {
    companion.emplace();
    painter.emplace(*companion, payload, chunk_size, options);
  }
  // Creation comes after every check above, so a refusal leaves nothing behind.
  out.create();
  try {
    for_each_frame(payload, chunk_size, [&](const OpticalFrame& frame) {
      out.write(frame_picture_name(frame.index, total), painter->draw(frame));
      if (call.progress) call.progress(frame.index + 1);
    });
    // The page is written last, so its presence follows every picture having been written.
    out.write("index.html", frames_page(total));
  } catch (...) {
    out.undo();
    throw;
  }
  // 0 for an empty payload, which never had a painter.
  return painter ? painter->version() : 0;
}

}  // namespace talvenmar
