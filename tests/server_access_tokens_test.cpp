// The tokens file: its lines, its refusals (which never quote a line), and
// how a presented token is recognised.
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "server/access_tokens.hpp"

namespace talvenmar::server {
namespace {

// Checks AccessTokens::parse and authenticate against files built with line_of, which writes each
// token as "sha256:" plus the hex of its SHA-256 digest, then the given scopes and name, so no
// file here holds a token itself. One test feeds valid lines together with a comment line and a
// blank line, then tries Authorization values against them. The other feeds malformed lines and
// expects an Error that names the file and the line number but never quotes the line's text.
std::string line_of(std::string_view token, std::string_view rest) {
  const Digest digest = sha256(token);
  return "sha256:" + to_hex(digest.data(), digest.size()) + " " + std::string(rest) + "\n";
}

TEST(ServerAccessTokens, TokensAreRecognisedWithTheirScopes) {
  const AccessTokens tokens =
      AccessTokens::parse("# a comment\n\n" + line_of("r", "read auditor") +
                              line_of("w", "write\tscanner") + line_of("rw", "read,write"),
                          "tokens");
  // The comment line and the empty line produce no tokens: only the three digest lines count, and
  // the tab between "write" and "scanner" separates fields just as a space does.
  EXPECT_EQ(tokens.size(), 3u);
  const struct {
    const char* header;
    bool recognised;
    bool write;
    const char* name;
  } kCases[] = {
      {"Bearer r", true, false, "auditor"}, {"bearer w", true, true, "scanner"},
      {"BEARER   rw  ", true, true, ""},    {"Bearer R", false, false, ""},
      {"Bearer", false, false, ""},         {"Bearer ", false, false, ""},
      {"Basic r", false, false, ""},        {"r", false, false, ""},
      {"Bearer r w", false, false, ""},
  };
  // In these cases the scheme word matches whatever its letter case, and spaces around the token
  // are dropped. The token itself is compared exactly: "Bearer R" does not match the digest of
  // "r", and a second word after the token is refused. A line without a name yields an empty name.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    const std::optional<Grant> grant = tokens.authenticate(c.header);
    ASSERT_EQ(grant.has_value(), c.recognised);
    if (!grant) continue;
    EXPECT_EQ(grant->write, c.write);
    // Every recognised token may read, including "w", whose line lists only write, so a write
    // scope grants read as well.
    EXPECT_TRUE(grant->allows(Scope::kRead));
    EXPECT_EQ(grant->allows(Scope::kWrite), c.write);
    EXPECT_EQ(grant->name, c.name);
  }
}

TEST(ServerAccessTokens, MalformedLinesAreRefusedByNumberWithoutTheirText) {
  const std::string secret = "sha256:not-a-digest-but-maybe-a-secret";
  const struct {
    std::string text;
    const char* message;
  } kCases[] = {
      {line_of("a", "read") + secret + " read\n",
       "the tokens file \"f\", line 2: the token's digest is not sha256: and 64 hexadecimal "
       "digits"},
      {line_of("a", "admin"),
       "the tokens file \"f\", line 1: unknown scope \"admin\" (read, write)"},
      {line_of("a", "read,"), "the tokens file \"f\", line 1: unknown scope \"\" (read, write)"},
      {line_of("a", ""), "the tokens file \"f\", line 1: expected sha256:<hex> <scopes> [name]"},
      {line_of("a", "read name extra"),
       "the tokens file \"f\", line 1: expected sha256:<hex> <scopes> [name]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      AccessTokens::parse(c.text, "f");
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.message().find("maybe-a-secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace talvenmar::server
