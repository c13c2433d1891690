// Signed notes: a text signed with Ed25519 by named keys, in the open format
// that transparency logs use (the note, an empty line, one line per signature:
// an em dash, a space, the key name, a space and base64(key ID || signature)).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvenmar {

inline constexpr std::size_t ED25519_SEED_SIZE = 32;
inline constexpr std::size_t ED25519_PUBLIC_KEY_SIZE = 32;
inline constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;
using Ed25519PublicKey = std::array<std::uint8_t, ED25519_PUBLIC_KEY_SIZE>;
using Ed25519Seed = std::array<std::uint8_t, ED25519_SEED_SIZE>;

// A key name: not empty, valid UTF-8, no space of any kind, no "+".
bool valid_key_name(std::string_view name);

// The first 4 bytes of SHA-256(name || "\n" || 0x01 || public key), big-endian.
std::uint32_t note_key_id(std::string_view name, const Ed25519PublicKey& public_key);

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The private half of a note key. The private key lives only inside OpenSSL's
// key object; the seed it was made from is wiped by the constructor.
class NoteSigner {
 public:
  // Throws Error when `name` is not a valid key name or the key cannot be made.
  // Wipes `seed`.
  NoteSigner(std::string name, Ed25519Seed& seed);

  const std::string& name() const { return name_; }
  std::uint32_t key_id() const { return key_id_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }
  // "<name>+<key ID as 8 lower-case hex digits>+<base64(0x01 || public key)>".
  std::string verifier_key() const;

  // The signed note of `text`, which must end in a newline and hold no control
  // character but newlines (throws Error otherwise): the text, an empty line
  // and this key's signature line.
  std::string sign(std::string_view text) const;

 private:
  std::string name_;
  std::uint32_t key_id_ = 0;
  Ed25519PublicKey public_key_{};
  std::shared_ptr<EVP_PKEY> key_;
};

// The public half of a note key, as a verifier key text names it.
struct NoteVerifier {
  std::string name;
  std::uint32_t key_id = 0;
  Ed25519PublicKey public_key{};

  // Whether `signature` is this key's Ed25519 signature of `message`.
  bool verify(std::string_view message, std::string_view signature) const;
};

// Parses a verifier key text; throws Error saying what is wrong with it (the
// name, the key ID that does not match the key, an algorithm other than
// Ed25519, bad base64, a wrong length).
NoteVerifier parse_verifier_key(std::string_view text);

// What opening a note finds: valid when the note is well formed and carries a
// valid signature by the verifier's key; `text` is the signed text then (every
// line with its newline), and `reason` says what is wrong otherwise.
struct NoteVerdict {
  bool valid = false;
  std::string reason;
  std::string text;
};

// Opens a signed note with one trusted key. Signature lines by other keys are
// ignored; a line by the key's name and ID whose signature does not verify
// makes the note invalid. At most 100 signature lines.
NoteVerdict open_note(std::string_view note, const NoteVerifier& verifier);

// The keys whose signature lines a note carries, each as "<name>+<key ID as
// 8 lower-case hex digits>", in the order of the lines; nothing when the note
// is not well formed (see open_note).
std::vector<std::string> note_signers(std::string_view note);

}  // namespace talvenmar
