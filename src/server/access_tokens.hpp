// The tokens that may use the service, read from a tokens file: one line per
// token, "sha256:<64 hex digits of the token's SHA-256> <scopes> [name]",
// scopes comma-separated from "read" and "write" ("write" includes "read").
// Empty lines and lines starting with "#" are skipped. Only the digests are
// kept; a presented token is hashed and compared with every digest in
// constant time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"

namespace talvenmar::server {

// What a token may do.
enum class Scope { kRead, kWrite };

// A token that was recognised: its name (empty when the file gives none)
// and whether it may write.
struct Grant {
  std::string name;
  bool write = false;
  bool allows(Scope scope) const { return scope == Scope::kRead || write; }
};

class AccessTokens {
 public:
  // Reads the tokens file at `path`. Refuses (Error, kind Refused) a file
  // that is not a regular file or that others than its owner may read or
  // write, and (InvalidArgument) a malformed line, naming its number;
  // never quotes a line, which may hold a secret by mistake.
  static AccessTokens load(const std::string& path);
  // The same, from the text of such a file (`path` names it in messages).
  static AccessTokens parse(std::string_view text, const std::string& path);

  // The grant of the token in an Authorization header's value ("Bearer
  // <token>", the scheme in any case); nothing for a missing scheme, an
  // unknown token or any other form.
  std::optional<Grant> authenticate(std::string_view authorization) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Digest digest{};
    Grant grant;
  };
  std::vector<Entry> entries_;
};

}  // namespace talvenmar::server
