/*
 * Checks how an error renders its chain of causes, which text counts as its message, how its kind
 * survives wrapping and how operating-system error numbers become text and kinds.
 */
#include "base/error.hpp"

#include <cerrno>

#include "test_support.hpp"

namespace talvenmar {
namespace {

TEST(ErrorReport, RendersTheChainOfCauses) {
  const struct {
    const char* name;
    Error error;
    const char* report;
  } cases[] = {
      {"no cause", Error("outer"), "outer"},
      {"one cause", Error("inner").wrapped("outer"), "outer\n\nCaused by:\n    inner"},
      {"causes numbered from 0", Error("root").wrapped("middle").wrapped("outer"),
       "outer\n\nCaused by:\n    0: middle\n    1: root"},
  };
  // A single cause is printed without a number; two or more are numbered from 0, with the
  // innermost last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.report(), c.report);
  }
}

TEST(ErrorReport, WrappingKeepsOnlyTheOuterTextAsTheMessage) {
  // Each wrap pushes the previous message into the causes, outermost first: middle, then root.
  const Error error = Error("root").wrapped("middle").wrapped("outer");
  EXPECT_EQ(error.message(), "outer");
  EXPECT_STREQ(error.what(), "outer");
  EXPECT_EQ(error.causes(), (std::vector<std::string>{"middle", "root"}));
}

// Callers decide by the kind: wrapping keeps it, and the operating system's
// errors say whether something was missing.
TEST(ErrorKinds, SetWhereThrownAndKeptThroughWrapping) {
  EXPECT_EQ(Error("plain").kind(), ErrorKind::Unspecified);
  EXPECT_EQ(Error(ErrorKind::Damaged, "cut").wrapped("outer").kind(), ErrorKind::Damaged);
  EXPECT_EQ(os_error(ENOENT).kind(), ErrorKind::NotFound);
  EXPECT_EQ(os_error(EIO).kind(), ErrorKind::Io);
}

TEST(ErrorOsText, SystemTextThenNumber) {
  // The system's text for the number comes first, then "(os error N)"; ENOENT is 2 here.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(EACCES).message(), "Permission denied (os error 13)");
  EXPECT_TRUE(os_error(ENOSPC).causes().empty());
}

}  // namespace
}  // namespace talvenmar
