#include "bridge/agent_bridge.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "bridge/ingest_batch.hpp"
#include "bridge/ingest_request.hpp"
#include "bridge/line_reader.hpp"
#include "bridge/mcp_session.hpp"
#include "bridge/output_pacer.hpp"
#include "bridge/responder.hpp"
#include "bridge/white_space.hpp"

namespace talvenmar {

using nlohmann::json;

std::optional<std::string> handle_line(ArchiveService& archive, std::string_view line,
                                       const Settings& settings) {
  if (!is_valid_utf8(line)) return std::nullopt;
  const std::string_view text = trim_white_space(line);
  if (text.empty()) return std::nullopt;
  // A session of its own: nothing agreed in it outlives the line.
  return McpSession(archive, settings).handle_message(text);
}

namespace {

// Waits until `fd` is ready for `events` (or has failed: the call that
// follows finds out), publishing the records of an archive directory that
// wait for their checkpoint once their interval is over, so that a server
// that sits idle after a burst, or whose client does not read its answers,
// still publishes them in time. Once no record waits, the wait ends at once
// when `blocking_call_follows` (the call that follows then waits itself),
// and goes on without a time limit otherwise.
void wait_for(ArchiveService& archive, int fd, short events, bool blocking_call_follows) {
  for (;;) {
    const std::optional<std::chrono::milliseconds> wait = archive.publish_wait();
    if (!wait && blocking_call_follows) return;
    pollfd target{fd, events, 0};
    const int ready = ::poll(&target, 1, wait ? static_cast<int>(wait->count()) : -1);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return;
    if (ready == 0) archive.publish_if_due();
  }
}

}  // namespace

void run_agent_bridge(ArchiveService& archive, int in_fd, int out_fd, const Settings& settings) {
  // A write that finds no room waits for it without blocking publication.
  OutputPacer output(out_fd, [&archive](int fd) { wait_for(archive, fd, POLLOUT, false); });
  output.write_now(std::string(READY_NOTIFICATION) + "\n");
  LineReader reader(in_fd, settings.max_line_bytes);
  const std::string too_long =
      "Invalid Request: line longer than " + std::to_string(settings.max_line_bytes) + " bytes";
  McpSession session(
      archive, settings, [&output] { output.before_method(); },
      [&reader](const char* from, const char* to) { reader.give_back(from, to); });
  std::string response;
  const auto emit = [&](std::string& text, bool long_line) { output.emit(text, long_line); };

  // Ingest requests that follow one another in the lines already read are
  // answered together: their records go to the log with one flush, and their
  // answers are made only after it. Any other line ends the batch first, so
  // it finds the chronicle as if each of them had been answered alone. An
  // ingest on a long line, or through the archive_ingest tool, is committed
  // on its own.
  IngestBatch batch;
  const auto commit = [&](bool long_line = false) {
    batch.commit(
        archive, [&output] { output.before_method(); },
        [&](std::string& text) { emit(text, long_line); });
  };

  try {
    for (;;) {
      // A batch never waits for more input.
      if (!batch.empty() && !reader.buffered_line()) commit();
      const auto line = reader.next([&] {
        output.flush();
        wait_for(archive, in_fd, POLLIN, true);
      });
      if (!line) break;
      // The CR of a CR LF ending is white space, so trimming drops it.
      const std::string_view text = trim_white_space(line->text);
      if (text.empty() && !line->too_long) continue;
      response.clear();
      if (line->too_long) {
        commit();
        session.refuse(too_long, response);
        emit(response, false);
        continue;
      }
      const bool long_line = text.size() > LONG_LINE_BUFFER;
      // The usual ingest request is read without building a JSON value.
      if (IngestRequest ingest; !long_line && read_ingest_request(text, ingest)) {
        batch.add(ingest.id, ingest.payload);
        reader.release_long_line();
        continue;
      }
      std::optional<json> request =
          session.parse(text, response, [&reader] { reader.release_long_line(); });
      if (!request) {
        commit();
        emit(response, long_line);
        continue;
      }
      if (!long_line && Responder::is_ingest(*request)) {
        session.respond(*request, response, batch, false);
        continue;
      }
      commit();
      // The request holds a queued payload until the commit that follows.
      if (session.respond(*request, response, batch, true)) {
        commit(long_line);
        continue;
      }
      emit(response, long_line);
    }
    commit();
  } catch (...) {
    // A failure other than the output's (memory exhausted, an answer that
    // cannot be written as JSON) ends the run as well, but the requests read
    // before it are still answered and the answers go out, as they would have
    // one by one. After a failed write nothing more can be written.
    if (!output.failed()) {
      try {
        commit();
      } catch (...) {
        // the first failure is the one reported
      }
      output.write_rest();
    }
    throw;
  }
  output.flush();
}

}  // namespace talvenmar
