/*
 * Signs and checks notes: a text ending in a newline, an empty line, then lines of an em dash,
 * space, key name, space and the base64 of a 4-byte key ID plus an Ed25519 signature of the text.
 * A key ID is the first four bytes of SHA-256 over the name, a newline, the algorithm byte and the
 * public key. NoteSigner wipes its seed, keeps the OpenSSL key and appends one signature line per
 * sign call. parse_verifier_key reads "name+ID+key" back and checks the ID; open_note verifies
 * only the lines whose name and ID match that verifier, and note_signers lists every line
 * unverified.
 */
#include "seals/signed_note.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"

namespace talvenmar {

namespace {

// Precedes the public key both in the key-ID hash input and in the base64 payload of a verifier
// key.
constexpr std::uint8_t ED25519_ALGORITHM = 0x01;
constexpr std::string_view SIGNATURE_PREFIX = "\xE2\x80\x94 ";  // em dash, space
// Both open_note and note_signers reject a whole note with more signature lines than this.
constexpr int MAX_SIGNATURE_LINES = 100;

// White space is barred from key names because a space ends the name on a signature line; '+' is
// barred because it separates the fields of a verifier key.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Valid UTF-8 without control characters other than newline.
bool is_note_text(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (const char c : text) {
    // Checking bytes suffices: in valid UTF-8, bytes below 0x20 occur only as single ASCII
    // characters, so this also rejects tab and carriage return.
    if (static_cast<std::uint8_t>(c) < 0x20 && c != '\n') return false;
  }
  return true;
}

std::string key_id_hex(std::uint32_t id) {
  // Big-endian, so the text reads as the number: id 0x0a1b2c3d gives the bytes 0a, 1b, 2c, 3d.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(id >> 24),
                                 static_cast<std::uint8_t>(id >> 16),
                                 static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  return to_hex(bytes, sizeof bytes);
}

// Lets unique_ptr free a digest context on every return and throw.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool valid_key_name(std::string_view name) {
  // UTF-8 is checked first, so next_code_point, which advances `at`, only ever reads well-formed
  // sequences.
  if (name.empty() || !is_valid_utf8(name)) return false;
  for (std::size_t at = 0; at < name.size();) {
    const char32_t c = next_code_point(name, at);
    if (c == U'+' || is_unicode_space(c)) return false;
  }
  return true;
}

std::uint32_t note_key_id(std::string_view name, const Ed25519PublicKey& public_key) {
  const std::uint8_t separator[2] = {'\n', ED25519_ALGORITHM};
  Sha256 hasher;
  hasher.update(name)
      .update(separator, sizeof separator)
      .update(public_key.data(), public_key.size());
  const Digest digest = hasher.finish();
  // The first four digest bytes are read big-endian: a digest starting 12 34 56 78 gives
  // 0x12345678.
  return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
         (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
}

NoteSigner::NoteSigner(std::string name, Ed25519Seed& seed) : name_(std::move(name)) {
  // An invalid name makes no key, so the throw below leaks nothing.
  EVP_PKEY* key = valid_key_name(name_) ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                                       seed.data(), seed.size())
                                        : nullptr;
  // The seed is wiped before any check can throw, so the caller's copy never outlives this
  // constructor.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!valid_key_name(name_)) throw Error("Invalid key name " + debug_quote(name_));
  if (key == nullptr) throw Error("Cannot make an Ed25519 key");
  // key_ owns the key before the public key is read, so a throw there still frees it.
  key_.reset(key, EvpPkeyFree{});
  // In: the buffer's capacity; out: the bytes written, which must be exactly 32.
  std::size_t size = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key_.data(), &size) != 1 ||
      size != public_key_.size()) {
    throw Error("Cannot read an Ed25519 public key");
  }
  key_id_ = note_key_id(name_, public_key_);
}

std::string NoteSigner::verifier_key() const {
  // The payload is the algorithm byte and the 32 key bytes, in the layout parse_verifier_key
  // expects.
  std::string key(1, static_cast<char>(ED25519_ALGORITHM));
  key.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
  return name_ + "+" + key_id_hex(key_id_) + "+" + to_base64(key);
}

std::string NoteSigner::sign(std::string_view text) const {
  // Together with the newline appended below, the required final newline forms the empty line that
  // open_note splits at.
  if (text.empty() || text.back() != '\n' || !is_note_text(text)) {
    throw Error("A note's text must be UTF-8 without control characters, ending in a newline");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The first 4 bytes hold the key ID and the signature is written after them, so the ID can be
  // filled in once signing succeeds.
  std::uint8_t signature[4 + ED25519_SIGNATURE_SIZE];
  std::size_t size = ED25519_SIGNATURE_SIZE;
  // Ed25519 in OpenSSL takes no digest, hence the null arguments, and signs the whole text in one
  // call.
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature + 4, &size,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      size != ED25519_SIGNATURE_SIZE) {
    throw Error("Cannot sign a note with Ed25519");
  }
  for (int i = 0; i < 4; ++i) signature[i] = static_cast<std::uint8_t>(key_id_ >> (24 - 8 * i));
  std::string note(text);
  // For example, text "hi\n" becomes "hi\n\n" followed by the em dash and space, the name, a
  // space, the base64 of 68 bytes and a newline.
  note += '\n';
  note += SIGNATURE_PREFIX;
  note += name_;
  note += ' ';
  note += to_base64(signature, sizeof signature);
  note += '\n';
  return note;
}

bool NoteVerifier::verify(std::string_view message, std::string_view signature) const {
  // Any other length is rejected before OpenSSL is called; OpenSSL failures also give false rather
  // than a throw.
  if (signature.size() != ED25519_SIGNATURE_SIZE) return false;
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (key == nullptr || ctx == nullptr ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

NoteVerifier parse_verifier_key(std::string_view text) {
  const std::size_t first = text.find('+');
  // With no first '+', second stays npos, so both one-field and two-field text fail here.
  const std::size_t second = first == std::string_view::npos ? first : text.find('+', first + 1);
  if (second == std::string_view::npos) {
    throw Error("A verifier key is <name>+<key ID>+<key>");
  }
  NoteVerifier verifier;
  verifier.name = std::string(text.substr(0, first));
  if (!valid_key_name(verifier.name)) {
    throw Error("The verifier key's name is empty, not UTF-8, or holds a space");
  }
  const std::string_view id_text = text.substr(first + 1, second - first - 1);
  // Upper-case hex is refused, so each key ID has exactly one text form.
  if (id_text.size() != 8 ||
      id_text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    throw Error("The verifier key's ID is not 8 lower-case hexadecimal digits");
  }
  const std::string id = decode_hex(id_text);
  // Folds the four decoded bytes big-endian, the inverse of key_id_hex.
  for (const char c : id) verifier.key_id = (verifier.key_id << 8) | static_cast<std::uint8_t>(c);
  const std::optional<std::string> key =
      decode_base64(text.substr(second + 1), Base64Bits::Lenient);
  if (!key) throw Error("The verifier key's key is not standard base64");
  if (key->empty() || static_cast<std::uint8_t>((*key)[0]) != ED25519_ALGORITHM) {
    throw Error("The verifier key is not an Ed25519 key");
  }
  if (key->size() != 1 + ED25519_PUBLIC_KEY_SIZE) {
    throw Error("The verifier key's Ed25519 key is not 32 bytes");
  }
  std::memcpy(verifier.public_key.data(), key->data() + 1, ED25519_PUBLIC_KEY_SIZE);
  // The ID is recomputed from the name and key, so a key that claims an ID not its own is refused.
  if (note_key_id(verifier.name, verifier.public_key) != verifier.key_id) {
    throw Error("The verifier key's ID does not match its name and key");
  }
  return verifier;
}

namespace {

// One signature line of a note (without its newline): the key's name and ID
// and the signature, or what is wrong with it.
struct SignatureLine {
  // Views into the caller's note; valid only as long as it is.
  std::string_view name;
  std::uint32_t id = 0;
  std::string signature;  // after the key ID
  // Null when the line parsed; otherwise a string literal naming the problem.
  const char* malformed = nullptr;
};

SignatureLine parse_signature_line(std::string_view line) {
  SignatureLine parsed;
  // On a line shorter than the prefix, substr yields shorter text that cannot match, so nothing is
  // read past its end.
  if (line.substr(0, SIGNATURE_PREFIX.size()) != SIGNATURE_PREFIX) {
    parsed.malformed = "a signature line does not start with an em dash and a space";
    return parsed;
  }
  line.remove_prefix(SIGNATURE_PREFIX.size());
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    parsed.malformed = "a signature line has no signature";
    return parsed;
  }
  parsed.name = line.substr(0, space);
  const std::optional<std::string> signature =
      decode_base64(line.substr(space + 1), Base64Bits::Lenient);
  // Five bytes are the least that holds the 4-byte ID and any signature; the exact signature
  // length is left to verify, which reports a wrong one as not valid.
  if (!valid_key_name(parsed.name) || !signature || signature->size() < 5) {
    parsed.malformed = "a signature line's key name or signature is not valid";
    return parsed;
  }
  for (int i = 0; i < 4; ++i)
    parsed.id = (parsed.id << 8) | static_cast<std::uint8_t>((*signature)[i]);
  parsed.signature = signature->substr(4);
  return parsed;
}

}  // namespace

NoteVerdict open_note(std::string_view note, const NoteVerifier& verifier) {
  NoteVerdict verdict;
  // Returns the verdict with only the reason set, so valid stays false.
  auto malformed = [&](std::string reason) {
    verdict.reason = "malformed note: " + std::move(reason);
    return verdict;
  };
  if (!is_note_text(note)) {
    return malformed("not UTF-8, or a control character other than a newline");
  }
  // The last empty line splits, so the text may hold empty lines of its own. For "a\n\nb\n\n" plus
  // signatures, the split is at 4, the text is "a\n\nb\n" and the signatures start at 6.
  const std::size_t split = note.rfind("\n\n");
  if (split == std::string_view::npos) return malformed("no empty line before the signatures");
  const std::string_view text = note.substr(0, split + 1);
  std::string_view signatures = note.substr(split + 2);
  // A final newline guarantees that each find('\n') below succeeds, so end + 1 never overflows.
  if (signatures.empty() || signatures.back() != '\n') {
    return malformed("no signature line ending in a newline");
  }
  int lines = 0;
  bool signed_by_key = false;
  while (!signatures.empty()) {
    const std::size_t end = signatures.find('\n');
    const std::string_view line = signatures.substr(0, end);
    signatures.remove_prefix(end + 1);
    // Counted before parsing, so the 101st line fails the note even when it is well formed.
    if (++lines > MAX_SIGNATURE_LINES) return malformed("more than 100 signature lines");
    const SignatureLine parsed = parse_signature_line(line);
    if (parsed.malformed != nullptr) return malformed(parsed.malformed);
    // Lines of other keys must still be well formed, but they are not verified; a match needs both
    // name and ID.
    if (parsed.name != verifier.name || parsed.id != verifier.key_id) continue;  // another key's
    // Any failing line of the matching key rejects the note, even when another line of that key is
    // valid.
    if (!verifier.verify(text, parsed.signature)) {
      verdict.reason =
          "the signature by " + verifier.name + "+" + key_id_hex(parsed.id) + " is not valid";
      return verdict;
    }
    signed_by_key = true;
  }
  if (!signed_by_key) {
    verdict.reason = "no signature by the key " + verifier.name + "+" + key_id_hex(verifier.key_id);
    return verdict;
  }
  verdict.valid = true;
  // Only the signed text, with its final newline, is returned; the empty line and the signatures
  // are dropped.
  verdict.text = std::string(text);
  return verdict;
}

// Nothing is verified here. A well-formed note always yields at least one entry, so an empty list
// means a malformed one.
std::vector<std::string> note_signers(std::string_view note) {
  std::vector<std::string> signers;
  const std::size_t split = note.rfind("\n\n");
  if (!is_note_text(note) || split == std::string_view::npos) return {};
  std::string_view signatures = note.substr(split + 2);
  if (signatures.empty() || signatures.back() != '\n') return {};
  while (!signatures.empty()) {
    const std::size_t end = signatures.find('\n');
    const SignatureLine parsed = parse_signature_line(signatures.substr(0, end));
    signatures.remove_prefix(end + 1);
    // A line that would be the 101st fails the whole note, matching open_note's limit.
    if (parsed.malformed != nullptr ||
        signers.size() == static_cast<std::size_t>(MAX_SIGNATURE_LINES))
      return {};
    // Entries have the "name+ID" form of a verifier key's start, and duplicate lines give
    // duplicate entries.
    signers.push_back(std::string(parsed.name) + "+" + key_id_hex(parsed.id));
  }
  return signers;
}

}  // namespace talvenmar
