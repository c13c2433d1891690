/*
 * Loads the service's bearer-token table from a file and checks Authorization header values
 * against it. load opens the file without following links and refuses one that is not regular,
 * that group or others may read or write, or that exceeds 1 MiB, then passes its text to parse.
 * parse turns each non-blank, non-comment line into a digest and a Grant, throwing with the line's
 * number. authenticate hashes the presented token and compares it with each stored digest.
 */
#include "server/access_tokens.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"

namespace talvenmar::server {
namespace {

// A tokens file is a few lines per client; anything larger is a mistake.
constexpr std::size_t MAX_TOKENS_FILE_BYTES = 1 << 20;

// Only space and tab separate words; a carriage return or other whitespace stays inside a word.
bool is_space(char c) { return c == ' ' || c == '\t'; }

// The words of a line, separated by spaces or tabs.
std::vector<std::string_view> words(std::string_view line) {
  // Runs of separators collapse and leading or trailing ones yield no word, so "  a\t b " gives
  // "a" and "b" and a blank line gives none.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Only `a` is lowered, so `b` must already be lower case: "BeaRer " matches "bearer ".
bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x) == y;
         });
}

}  // namespace

AccessTokens AccessTokens::load(const std::string& path) {
  int error = 0;
  std::optional<File> file = File::open(path, File::Mode::Read, File::Links::Refuse, error);
  if (!file) {
    // A missing file is reported as NotFound; every other open failure is reported as Io.
    throw Error(error == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                "cannot read the tokens file " + debug_quote(path) + ": " + os_error_text(error));
  }
  const struct stat st = file->status();
  if (!S_ISREG(st.st_mode)) {
    throw Error(ErrorKind::Refused,
                "the tokens file " + debug_quote(path) + " is not a regular file");
  }
  // Execute bits are not looked at; any group or other read or write bit refuses the file.
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    throw Error(ErrorKind::Refused, "the tokens file " + debug_quote(path) +
                                        " may be read or written by others than its owner: "
                                        "chmod go-rw it");
  }
  // Checked before the buffer is sized from st_size, so the allocation stays at most 1 MiB.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_TOKENS_FILE_BYTES) {
    throw Error(ErrorKind::Refused, "the tokens file " + debug_quote(path) + " is larger than " +
                                        std::to_string(MAX_TOKENS_FILE_BYTES) + " bytes");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  // The text is cut to the count read, so a file that shrank after the stat gives shorter text,
  // not trailing zero bytes.
  text.resize(file->read_at_most(text.data(), text.size(), 0));
  return parse(text, path);
}

AccessTokens AccessTokens::parse(std::string_view text, const std::string& path) {
  AccessTokens tokens;
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before the skip, so a message's number is the line's place in the file, blank and
    // comment lines included.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line with no newline is still parsed.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string_view> parts = words(line);
    if (parts.empty() || parts[0].starts_with('#')) continue;
    auto refuse = [&](const std::string& why) {
      return Error(ErrorKind::InvalidArgument, "the tokens file " + debug_quote(path) + ", line " +
                                                   std::to_string(number) + ": " + why);
    };
    constexpr std::string_view prefix = "sha256:";
    if (parts.size() < 2 || parts.size() > 3) {
      throw refuse("expected sha256:<hex> <scopes> [name]");
    }
    // The min keeps substr in range when the first word is shorter than the prefix; the prefix
    // itself is checked next.
    const std::string_view hex = parts[0].substr(std::min(prefix.size(), parts[0].size()));
    if (!parts[0].starts_with(prefix) || hex.size() != 2 * DIGEST_SIZE ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      throw refuse("the token's digest is not sha256: and 64 hexadecimal digits");
    }
    Entry entry;
    const std::string bytes = decode_hex(hex);
    std::copy(bytes.begin(), bytes.end(), entry.digest.begin());
    std::string_view scopes = parts[1];
    bool any = false;
    while (true) {
      // An empty piece, as in "read,,write" or a trailing comma, is an unknown scope and refuses
      // the line.
      const std::size_t comma = scopes.find(',');
      const std::string_view scope = scopes.substr(0, comma);
      if (scope == "write") {
        entry.grant.write = true;
      } else if (scope != "read") {
        throw refuse("unknown scope " + debug_quote(scope) + " (read, write)");
      }
      any = true;
      if (comma == std::string_view::npos) break;
      scopes.remove_prefix(comma + 1);
    }
    if (!any) throw refuse("no scope");
    if (parts.size() == 3) entry.grant.name = std::string(parts[2]);
    tokens.entries_.push_back(std::move(entry));
  }
  return tokens;
}

std::optional<Grant> AccessTokens::authenticate(std::string_view authorization) const {
  constexpr std::string_view scheme = "bearer ";
  if (authorization.size() <= scheme.size() ||
      !lower_equal(authorization.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(scheme.size());
  while (!token.empty() && is_space(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  // Spaces and tabs around the token were trimmed first, so they do not change the digest.
  const Digest presented = sha256(token);
  // Every entry is compared, each in constant time: neither the time nor the
  // order tells which digest came close.
  const Entry* found = nullptr;
  for (const Entry& entry : entries_) {
    // When two entries share a digest, the later line's grant wins, since found is overwritten on
    // each match.
    if (CRYPTO_memcmp(entry.digest.data(), presented.data(), DIGEST_SIZE) == 0) found = &entry;
  }
  if (found == nullptr) return std::nullopt;
  return found->grant;
}

}  // namespace talvenmar::server
