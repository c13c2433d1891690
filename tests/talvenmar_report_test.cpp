/*
 * Checks the report helpers of the people program: RFC 3339 UTC times from second counts and their
 * JSON form, file-name lines escaped the way sha256sum writes them, text made valid UTF-8 for
 * JSON, and the terminal progress line. Progress is driven by an injected clock and writes into a
 * pipe that the test reads. This lets the test check exactly when output appears and what it says.
 */
#include "talvenmar/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "test_support.hpp"

namespace talvenmar::people {
namespace {

TEST(TalvenmarReport, TimesAreRfc3339InUtc) {
  const struct {
    std::uint64_t seconds;
    std::string text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1797328887, "2026-12-15T10:01:27Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {UINT64_MAX, "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.seconds), c.text) << c.seconds;
  nlohmann::json object = nlohmann::json::object();
  add_time(object, 86399);
  // add_time stores both the raw seconds and their text.
  EXPECT_EQ(object, nlohmann::json({{"timestamp", 86399}, {"time", "1970-01-01T23:59:59Z"}}));
}

// As sha256sum writes them: only a name that needs it is escaped, and then
// the whole line starts with a backslash.
TEST(TalvenmarReport, FileNamesAreEscapedAsSha256sumDoes) {
  const struct {
    std::string name;
    std::string line;
  } cases[] = {
      {"plain.pdf", "7  plain.pdf"}, {"with space", "7  with space"},
      {"a\nb", "\\7  a\\nb"},        {"c\\d", "\\7  c\\\\d"},
      {"e\rf", "\\7  e\\rf"},        {std::string("n\0ul", 4), std::string("7  n\0ul", 7)},
  };
  // Only newline, carriage return and backslash force the escaped form; a NUL byte in a name
  // passes through unchanged.
  for (const auto& c : cases) EXPECT_EQ(line_with_file_name("7  ", c.name), c.line);
  EXPECT_EQ(json_text("caf\xc3\xa9"), "caf\xc3\xa9");
  // The invalid byte 0xff becomes the UTF-8 replacement character U+FFFD, while valid UTF-8 is
  // kept as it is.
  EXPECT_EQ(json_text("bad\xff"), "bad\xef\xbf\xbd");
}

// Drawn only on a terminal, after two quiet seconds, at most ten times a
// second, and cleared at the end.
TEST(TalvenmarReport, ProgressIsDrawnOnlyForLongWorkOnATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A non-blocking read end lets drained return whatever is in the pipe instead of waiting for
  // more.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const auto drained = [&] {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  };
  double now = 100.0;
  {
    // The clock reads `now`, so the test moves time by hand. Nothing is drawn at 1.9 s, 45% is
    // drawn at 2.1 s, nothing 0.05 s later, and 100% after a further 0.1 s.
    Progress progress("hashing", 1000, fds[1], true, [&] { return now; });
    progress.advance(100);
    now += 1.9;
    progress.advance(200);
    EXPECT_EQ(drained(), "");
    now += 0.2;
    progress.advance(450);
    EXPECT_EQ(drained(), "\rhashing: 45%\033[K");
    now += 0.05;
    progress.advance(500);
    EXPECT_EQ(drained(), "");
    now += 0.1;
    progress.advance(1000);
    EXPECT_EQ(drained(), "\rhashing: 100%\033[K");
  }
  EXPECT_EQ(drained(), "\r\033[K");
  {
    Progress unknown("reading", 0, fds[1], true, [&] { return now; });
    now += 3;
    // With a total of 0 the line shows an amount instead of a percentage: 5 << 20 bytes appear as
    // "5 MiB".
    unknown.advance(5 << 20);
  }
  EXPECT_EQ(drained(), "\rreading: 5 MiB\033[K\r\033[K");
  {
    // Even a clock that jumps 10 seconds at each reading draws nothing when the descriptor is not
    // a terminal.
    Progress not_a_terminal("hashing", 10, fds[1], false, [&] { return now += 10; });
    not_a_terminal.advance(5);
  }
  EXPECT_EQ(drained(), "");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace talvenmar::people
