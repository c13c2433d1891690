/*
 * Tests the signed-note format. parse_verifier_key reads "<name>+<key ID>+<key>" text, and
 * NoteSigner derives an Ed25519 key from a seed and writes notes. open_note checks a note's
 * signature lines against one verifier, and note_signers lists the keys named in a well-formed
 * note. The fixed example key and note, an RFC 8032 test seed and the determinism of signing
 * supply expected values that do not depend on this code. Failure cases compare the exact reason
 * or error text.
 */
#include "seals/signed_note.hpp"

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

// The example key and note that every implementation of the format accepts.
constexpr char EXAMPLE_KEY[] =
    "example.com/foo+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k";
// A note is text ending in a newline, then an empty line, then one line per signature. Each
// signature line is an em dash (UTF-8 E2 80 94), a space, the key name, a space and base64, ending
// in a newline.
constexpr char EXAMPLE_NOTE[] =
    "This is an example message.\n"
    "\n"
    "\xE2\x80\x94 example.com/foo "
    "Uw2QOkn8srV1yJGh2VYRlL1Tnagv1YEq6TfXppzi2ONncAlTgK7Ztg1ERYNZXsYjOBH3mFXmRKuwHjG1Yu72IneyaQM="
    "\n";

// RFC 8032's first Ed25519 test key.
Ed25519Seed rfc8032_seed() {
  // The 64 hex digits give the 32 bytes of an Ed25519 seed.
  const std::string bytes =
      decode_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Ed25519Seed seed;
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}
constexpr char RFC8032_PUBLIC[] =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The key ID of `signer` as its verifier key writes it.
std::string verifier_key_id_of(const NoteSigner& signer) {
  const std::string key = signer.verifier_key();
  // The text is "<name>+<8 hex digits>+<key>", so the ID starts one byte past the name. For
  // "example.com/foo" (15 bytes) that is substr(16, 8).
  return key.substr(signer.name().size() + 1, 8);
}

TEST(SignedNote, TheExampleNoteOpensUnderTheExampleKey) {
  const NoteVerifier verifier = parse_verifier_key(EXAMPLE_KEY);
  EXPECT_EQ(verifier.name, "example.com/foo");
  EXPECT_EQ(verifier.key_id, 0x530d903au);
  const NoteVerdict verdict = open_note(EXAMPLE_NOTE, verifier);
  EXPECT_TRUE(verdict.valid) << verdict.reason;
  EXPECT_EQ(verdict.text, "This is an example message.\n");
}

// Go's sumdb/note reads a signature's base64 leniently: bits of its last
// character beyond the last byte are ignored, so a note whose 'M' became 'N'
// there still opens, as it does for every Go client.
TEST(SignedNote, LeftoverBitsOfASignatureAreIgnoredAsGoIgnoresThem) {
  std::string note = EXAMPLE_NOTE;
  const std::size_t last = note.rfind("M=\n");
  ASSERT_NE(last, std::string::npos);
  note[last] = 'N';
  const NoteVerdict verdict = open_note(note, parse_verifier_key(EXAMPLE_KEY));
  EXPECT_TRUE(verdict.valid) << verdict.reason;
  note[last] = 'Q';  // a bit of the last byte itself
  EXPECT_FALSE(open_note(note, parse_verifier_key(EXAMPLE_KEY)).valid);
}

TEST(SignedNote, SignsWithAKeyFromItsSeedAndWipesTheSeed) {
  Ed25519Seed seed = rfc8032_seed();
  const NoteSigner signer("example.com/log", seed);
  // Constructing the signer wipes the caller's seed to a value-initialized Ed25519Seed. The public
  // key must match the one RFC 8032 gives for this seed.
  EXPECT_EQ(seed, Ed25519Seed{});
  EXPECT_EQ(to_hex(signer.public_key().data(), signer.public_key().size()), RFC8032_PUBLIC);

  // The verifier key text names the key and parses back to it.
  const std::string key_text = signer.verifier_key();
  // The search for '+' starts at 16, past "example.com/log+" (15 bytes plus '+'), so it finds the
  // '+' after the ID. The ID must appear as its four bytes in hex, most significant byte first.
  EXPECT_EQ(
      key_text.substr(0, key_text.find('+', 16) + 1),
      "example.com/log+" +
          to_hex(std::string(
              {static_cast<char>(signer.key_id() >> 24), static_cast<char>(signer.key_id() >> 16),
               static_cast<char>(signer.key_id() >> 8), static_cast<char>(signer.key_id())})) +
          "+");
  const NoteVerifier verifier = parse_verifier_key(key_text);
  EXPECT_EQ(verifier.public_key, signer.public_key());
  // The ID is derived from the name together with the public key, so renaming a key changes its
  // ID.
  EXPECT_EQ(verifier.key_id, note_key_id("example.com/log", signer.public_key()));

  const std::string note = signer.sign("one\ntwo\n");
  // The 29 bytes are the 8 bytes of text, the empty line's newline, the 3-byte em dash, a space,
  // the 15-byte name and a space.
  EXPECT_EQ(note.substr(0, 29), "one\ntwo\n\n\xE2\x80\x94 example.com/log ");
  const NoteVerdict verdict = open_note(note, verifier);
  EXPECT_TRUE(verdict.valid) << verdict.reason;
  EXPECT_EQ(verdict.text, "one\ntwo\n");
  // Ed25519 is deterministic: the same key signs the same text the same way.
  Ed25519Seed again = rfc8032_seed();
  EXPECT_EQ(NoteSigner("example.com/log", again).sign("one\ntwo\n"), note);

  // Signing refuses empty text, text without a final newline, a tab, and a byte that is not UTF-8.
  for (const char* bad : {"", "no newline", "tab\there\n", "\xff\n"}) {
    EXPECT_THROW_MSG(signer.sign(bad),
                     "A note's text must be UTF-8 without control characters, ending in a newline");
  }
}

TEST(SignedNote, NotesThatDoNotOpen) {
  const NoteVerifier verifier = parse_verifier_key(EXAMPLE_KEY);
  const std::string note = EXAMPLE_NOTE;
  Ed25519Seed seed = rfc8032_seed();
  const NoteSigner other("example.com/foo", seed);  // same name, another key
  // The example text is 28 bytes and the empty line adds one, so substr(29) keeps only the
  // signature line. The example note's own signature line is likewise note.substr(29).
  const std::string other_line = other.sign("This is an example message.\n").substr(29);
  std::string changed_text = note;
  changed_text[0] = 't';
  std::string changed_signature = note;
  // Ten bytes from the end lies inside the signature's base64, so the note stays well-formed but
  // its signature no longer verifies.
  changed_signature[changed_signature.size() - 10] ^= 0x01;
  struct Case {
    std::string note;
    std::string reason;  // empty: opens
  };
  // note.substr(28) starts at the empty line's newline, so the last case keeps the note's
  // structure and only adds a carriage return to the text.
  const Case cases[] = {
      {changed_text, "the signature by example.com/foo+530d903a is not valid"},
      {changed_signature, "the signature by example.com/foo+530d903a is not valid"},
      {"This is an example message.\n\n" + other_line,
       "no signature by the key example.com/foo+530d903a"},
      // Another key's line beside a valid one is ignored, in either order.
      {note + other_line, ""},
      {"This is an example message.\n\n" + other_line + note.substr(29), ""},
      {"This is an example message.\n", "malformed note: no empty line before the signatures"},
      {note.substr(0, note.size() - 1), "malformed note: no signature line ending in a newline"},
      {"text\n\n- example.com/foo AAAA\n",
       "malformed note: a signature line does not start with an em dash and a space"},
      {"text\n\n\xE2\x80\x94 example.com/foo\n",
       "malformed note: a signature line has no signature"},
      {"text\n\n\xE2\x80\x94 example.com/foo AAAA\n",
       "malformed note: a signature line's key name or signature is not valid"},
      {"te\rxt\n" + note.substr(28),
       "malformed note: not UTF-8, or a control character other than a newline"},
  };
  for (const Case& c : cases) {
    const NoteVerdict verdict = open_note(c.note, verifier);
    EXPECT_EQ(verdict.valid, c.reason.empty()) << c.note;
    EXPECT_EQ(verdict.reason, c.reason) << c.note;
    // A well-formed note names the keys of its lines, whether or not it opens.
    EXPECT_EQ(note_signers(c.note).empty(), c.reason.starts_with("malformed")) << c.note;
  }
  // The other signer's ID is read from its own verifier key rather than written out. Lines are
  // listed in note order as "<name>+<ID>".
  const std::string other_signer = "example.com/foo+" + verifier_key_id_of(other);
  EXPECT_EQ(note_signers(note + other_line),
            (std::vector<std::string>{"example.com/foo+530d903a", other_signer}));
  std::string many = "text\n\n";
  for (int i = 0; i < 101; ++i) many += other_line;
  // 101 lines is one over the limit, which makes the note malformed, so note_signers returns
  // nothing for it either.
  EXPECT_EQ(open_note(many, verifier).reason, "malformed note: more than 100 signature lines");
  EXPECT_TRUE(note_signers(many).empty());
}

TEST(SignedNote, KeyNamesAndVerifierKeys) {
  for (const char* good : {"example.com/log", "a", "log\xC3\xA9"}) {
    EXPECT_TRUE(valid_key_name(good)) << good;
  }
  // The no-break space (C2 A0) and the ideographic space (E3 80 80) are rejected like ASCII
  // spaces. The literals are split so the hex escapes do not swallow the "b", which is a hex
  // digit.
  for (const char* bad : {"", "a b", "a+b", "a\tb",
                          "a\xC2\xA0"
                          "b",
                          "a\xE3\x80\x80"
                          "b",
                          "\xff"}) {
    EXPECT_FALSE(valid_key_name(bad)) << bad;
  }
  const std::string key = EXAMPLE_KEY;
  struct Case {
    std::string text;
    std::string error;
  };
  // "example.com/foo+530d903a+" is 25 bytes, so key.substr(25) is the base64 key alone. Each case
  // breaks one part: missing parts, an empty name, an upper-case or 7-digit ID, an ID off by one,
  // a different name, truncated base64, and two short keys refused for their type and their
  // length.
  const Case cases[] = {
      {"example.com/foo", "A verifier key is <name>+<key ID>+<key>"},
      {"example.com/foo+530d903a", "A verifier key is <name>+<key ID>+<key>"},
      {"+530d903a+" + key.substr(25),
       "The verifier key's name is empty, not UTF-8, or holds a space"},
      {"example.com/foo+530D903A+" + key.substr(25),
       "The verifier key's ID is not 8 lower-case hexadecimal digits"},
      {"example.com/foo+530d903+" + key.substr(25),
       "The verifier key's ID is not 8 lower-case hexadecimal digits"},
      {"example.com/foo+530d903b+" + key.substr(25),
       "The verifier key's ID does not match its name and key"},
      {"example.com/bar+530d903a+" + key.substr(25),
       "The verifier key's ID does not match its name and key"},
      {key.substr(0, key.size() - 1), "The verifier key's key is not standard base64"},
      {"example.com/foo+530d903a+AgAA", "The verifier key is not an Ed25519 key"},
      {"example.com/foo+530d903a+AQAA", "The verifier key's Ed25519 key is not 32 bytes"},
  };
  for (const Case& c : cases) EXPECT_THROW_MSG(parse_verifier_key(c.text), c.error);
  Ed25519Seed seed{};
  // The constructor refuses a name with a space and quotes it in the message.
  EXPECT_THROW_MSG(NoteSigner("a b", seed), "Invalid key name \"a b\"");
}

}  // namespace
}  // namespace talvenmar
