#include "bridge/output_pacer.hpp"

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "bridge/line_reader.hpp"

namespace talvenmar {

void send(int fd, std::string_view bytes) {
  if (const int err = write_all(fd, bytes)) throw os_error(err);
}

void OutputPacer::flush() {
  failed_ = true;  // until the write is done
  send(fd_, out_);
  failed_ = false;
  out_.clear();
  if (out_.capacity() > LONG_LINE_BUFFER) std::string().swap(out_);
}

void OutputPacer::before_method() {
  if (!out_.empty() && Clock::now() - oldest_unwritten_ >= OUTPUT_DELAY) flush();
}

void OutputPacer::emit(std::string& text, bool long_line) {
  if (text.empty()) return;  // a notification
  if (text.size() >= OUTPUT_BATCH) {
    // A long answer leaves straight from its own buffer, never copied.
    if (!out_.empty()) flush();
    failed_ = true;  // until the write is done
    send(fd_, text);
    send(fd_, "\n");
    failed_ = false;
    text.clear();
    if (text.capacity() > LONG_LINE_BUFFER) std::string().swap(text);
    return;
  }
  if (out_.empty()) oldest_unwritten_ = Clock::now();
  out_.append(text).push_back('\n');
  if (text.capacity() > LONG_LINE_BUFFER) std::string().swap(text);
  if (out_.size() >= OUTPUT_BATCH || long_line) flush();
}

void OutputPacer::write_rest() { write_all(fd_, out_); }

}  // namespace talvenmar
