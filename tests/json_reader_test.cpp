/*
 * Tests the bridge's JSON reader in three forms: parse_json throws on a fault, try_parse_json
 * gives an empty optional and an error string, and check_json validates without building a value.
 * Faults carry messages of the form "... at line L column C". Reference vectors fix every fault
 * message byte for byte, and nlohmann::json::parse supplies expected values. The other tests pin
 * down number kinds and rounding, range faults, duplicate members, escapes, the block-wise string
 * scan, buffer reservation, reporting of copied pieces, the nesting limit, position counting and
 * white space.
 */
#include "bridge/json_reader.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

// Strips Unicode white space (the White_Space property) from both ends of
// UTF-8 text, as the bridge does before parsing a line.
std::string_view trim_unicode_space(std::string_view text) {
  // Each entry is one code point in UTF-8, the multi-byte ones written as escapes.
  static const std::string_view SPACES[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  // Passes repeat until none removes anything: for space, U+3000, x, TAB, space the first pass
  // strips both spaces and U+3000, but TAB, tried earlier in the list, only goes on the second
  // pass.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view space : SPACES) {
      if (text.starts_with(space)) text.remove_prefix(space.size()), trimmed = true;
      if (text.ends_with(space)) text.remove_suffix(space.size()), trimmed = true;
    }
  }
  return text;
}

double parsed_double(std::string_view text) {
  const json value = parse_json(text);
  EXPECT_EQ(value.type(), json::value_t::number_float) << text;
  return value.get<double>();
}

// Each line: the bridge's input as a JSON string literal, TAB, the expected
// response. A -32700 response carries the reader's exact message; any other
// response means the line parsed.
TEST(JsonReaderVectors, FaultsMatchTheReferenceByteForByte) {
  const std::string PARSE_ERROR_PREFIX = "Parse error: ";
  int faults = 0;
  int accepted = 0;
  const auto lines =
      testing::split_lines(testing::read_file(testing::vector_path("json_faults.tsv")));
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("json_faults.tsv line " + std::to_string(i + 1));
    const auto tab = lines[i].find('\t');
    ASSERT_NE(tab, std::string::npos);
    // The first column is a JSON string literal decoded by nlohmann::json, so inputs with control
    // characters or unusual white space fit on one line.
    const std::string input = json::parse(lines[i].substr(0, tab)).get<std::string>();
    const std::string expected = lines[i].substr(tab + 1);
    if (expected.empty()) continue;  // blank after trimming: never parsed
    // Trimmed as the bridge trims, so white space beyond JSON's own at either end never reaches
    // the reader here.
    const std::string_view line = trim_unicode_space(input);
    const json response = json::parse(expected);
    if (response.contains("error") && response["error"]["code"] == -32700) {
      const std::string message = response["error"]["message"];
      ASSERT_TRUE(message.starts_with(PARSE_ERROR_PREFIX));
      EXPECT_THROW_MSG(parse_json(line), message.substr(PARSE_ERROR_PREFIX.size()));
      // Checking without building finds the same fault.
      std::string error;
      EXPECT_FALSE(check_json(line, error));
      EXPECT_EQ(error, message.substr(PARSE_ERROR_PREFIX.size()));
      ++faults;
    } else {
      EXPECT_NO_THROW(parse_json(line)) << line;
      std::string error;
      EXPECT_TRUE(check_json(line, error)) << error;
      ++accepted;
    }
  }
  EXPECT_GT(faults, 0);
  EXPECT_GT(accepted, 0);
}

TEST(JsonReader, IntegersTakeTheFirst64BitKindThatHoldsThem) {
  struct Case {
    const char* text;
    json::value_t type;
    json expected;
  };
  // Non-negative integers are unsigned up to 2^64 - 1 and negatives int64 down to -2^63, and
  // anything beyond becomes a double; 9007199254740993, which is 2^53 + 1, stays exact as an
  // integer.
  const Case cases[] = {
      {"0", json::value_t::number_unsigned, 0u},
      {"18446744073709551615", json::value_t::number_unsigned,
       std::numeric_limits<std::uint64_t>::max()},
      {"9007199254740993", json::value_t::number_unsigned, std::uint64_t{9007199254740993}},
      {"-1", json::value_t::number_integer, -1},
      {"-9223372036854775808", json::value_t::number_integer,
       std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", json::value_t::number_float, -9223372036854775808.0},
      {"18446744073709551616", json::value_t::number_float, 18446744073709551616.0},
      {"-18446744073709551616", json::value_t::number_float, -18446744073709551616.0},
      {"123456789012345678901234567890", json::value_t::number_float, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json value = parse_json(c.text);
    EXPECT_EQ(value.type(), c.type);
    EXPECT_EQ(value, c.expected);
  }
}

TEST(JsonReader, DecimalsReadAsTheNearestDouble) {
  struct Case {
    const char* text;
    double expected;
  };
  // With a fraction part, 2^53 + 1 becomes a double and rounds to its even neighbour 2^53. The
  // text 1.7976931348623158e308 still rounds down to the largest double, while ...159e308 is out
  // of range in the next test.
  const Case cases[] = {
      {"1.5", 1.5},
      {"-2.25", -2.25},
      {"0.1", 0.1},
      {"1e2", 100.0},
      {"1E+2", 100.0},
      {"25e-1", 2.5},
      {"9007199254740993.0", 9007199254740992.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"985.8725439658473", 985.8725439658473},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"0.0000000000000000000000000000001e31", 1.0},
      // Below the smallest subnormal: zero, keeping the sign.
      {"1e-400", 0.0},
      {"1e-2147483647", 0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0},
      // Exponents beyond 32 bits: zero when the digits are zero or the exponent negative.
      {"0e99999999999", 0.0},
      {"1e-99999999999", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const double value = parsed_double(c.text);
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(std::signbit(value), std::signbit(c.expected));
  }
  // Negative zero must survive a plain -0, an exponent form and underflow; the signbit check is
  // needed since -0.0 == 0.0.
  for (const char* text : {"-0", "-0.0", "-0e5", "-1e-400", "-1e-99999999999"}) {
    SCOPED_TRACE(text);
    const double value = parsed_double(text);
    EXPECT_EQ(value, 0.0);
    EXPECT_TRUE(std::signbit(value));
  }
}

TEST(JsonReader, NumbersBeyondADoubleAreOutOfRangeAtTheirEnd) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The column is that of the number's last byte read: "[-1e309]" ends its number at column 7. In
  // 0.5e+2147483648 the tenth exponent digit, at column 15, passes the 32-bit maximum, and the
  // trailing space is never reached.
  const Case cases[] = {
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e309]", "number out of range at line 1 column 7"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"0.001e5000", "number out of range at line 1 column 10"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"1" + std::string(400, '0') + ".5", "number out of range at line 1 column 403"},
      // An exponent past 32 bits is refused at the digit that overflows it.
      {"1e2147483647", "number out of range at line 1 column 12"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"0.5e+2147483648 ", "number out of range at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW_MSG(parse_json(c.text), c.message);
  }
}

TEST(JsonReader, LaterOfTwoEqualMemberNamesWinsWhole) {
  // The second "b" replaces the first object entirely rather than merging with it, so x and y are
  // gone.
  const json value = parse_json(R"({"a":1,"b":{"x":1,"y":2},"a":3,"b":{"z":[]}})");
  EXPECT_EQ(value, json::parse(R"({"a":3,"b":{"z":[]}})"));
}

TEST(JsonReader, StringEscapesDecodeToUtf8) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D")", "A\u00e9\u4e2d"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD800\uDC00")", "\U00010000"},
      {R"("\uDBFF\uDFFF")", "\U0010FFFF"},
      {R"("\uFFFF")", "\uffff"},
      {"\"raw \u00e9\u2028\U0001F600 kept\"", "raw \u00e9\u2028\U0001F600 kept"},
      {R"("before \n after, and a long run of plain text between \t escapes")",
       "before \n after, and a long run of plain text between \t escapes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json(c.text), json(c.expected));
  }
}

// The scan for the end of plain string content works in blocks (of 64 and 16
// bytes); a stop byte must be found at every offset, and bytes of 0x80 and
// above never stop it.
TEST(JsonReader, StringScanFindsTheFirstStopAtEveryOffset) {
  const std::string filler = "\u00e9\u00e9xyz\u00ff\u00ff";  // includes bytes >= 0x80
  for (std::size_t offset = 0; offset < 150; ++offset) {
    std::string body;
    while (body.size() < offset) body += filler[body.size() % filler.size()];
    SCOPED_TRACE("offset " + std::to_string(offset));
    const std::string tail(24, 'q');
    EXPECT_EQ(parse_json("\"" + body + "\""), json(body));
    EXPECT_EQ(parse_json("\"" + body + "\\n" + tail + "\""), json(body + "\n" + tail));
    // The opening quote is column 1 and the body fills columns 2 to offset + 1, so the control
    // byte is at offset + 2; with no closing quote, EOF is reported at the full length, offset +
    // 25.
    EXPECT_THROW_MSG(parse_json("\"" + body + "\x1f" + tail + "\""),
                     "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                     "column " +
                         std::to_string(offset + 2));
    EXPECT_THROW_MSG(
        parse_json("\"" + body + tail),
        "EOF while parsing a string at line 1 column " + std::to_string(offset + tail.size() + 1));
  }
}

TEST(JsonReader, LongStringsAreCopiedOnceIntoTheirFinalSize) {
  const std::string plain(1 << 20, 'p');
  const json value = parse_json("{\"payload\":\"" + plain + "\"}");
  EXPECT_EQ(value["payload"], plain);
  // A capacity within 64 bytes of the length shows one reservation of the right size instead of
  // doubling growth.
  EXPECT_LE(value["payload"].get_ref<const std::string&>().capacity(), plain.size() + 64);

  std::string raw;
  std::string decoded;
  for (int i = 0; i < 1 << 16; ++i) {
    raw += "chunk\\\"\\u00e9\\ud83d\\ude00";
    decoded += "chunk\"\u00e9\U0001F600";
  }
  // The megabyte of spaces after the string must not count toward its reservation.
  const json parsed = parse_json("[\"" + raw + "\"," + std::string(1 << 20, ' ') + "0]");
  const auto& text = parsed[0].get_ref<const std::string&>();
  EXPECT_EQ(text, decoded);
  // Reserved once from the raw length (growth by doubling would stop near the
  // decoded length, about half of it), and not from the rest of the text.
  EXPECT_GE(text.capacity(), raw.size());
  EXPECT_LE(text.capacity(), raw.size() + 64);
}

TEST(JsonReader, StringsOfManyHugePagesReadWhole) {
  // Without escapes, and with escapes that decode to far fewer bytes than
  // the raw text reserves.
  const std::string plain(5 * 1024 * 1024 + 7, 'p');
  EXPECT_TRUE(parse_json("[\"" + plain + "\"]")[0] == plain);
  std::string raw;
  std::string decoded;
  for (int i = 0; i < 1 << 20; ++i) {
    // Every third step is 3 raw bytes decoding to 2, and the others are 6 raw bytes decoding to 1,
    // so the result is far smaller than the raw text.
    raw += i % 3 == 0 ? "b\\n" : "\\u0041";
    decoded += i % 3 == 0 ? "b\n" : "A";
  }
  EXPECT_TRUE(parse_json("\"" + raw + "\"").get_ref<const std::string&>() == decoded);
}

TEST(JsonReader, LongStringsReportTheirCopiedPiecesAndNeedThemNoMore) {
  // Every reported piece is wiped at once, as a caller giving its memory back
  // would leave it: neither the value nor a later fault may depend on it.
  constexpr std::uintptr_t PIECE = 2 * 1024 * 1024;
  const std::string payload(5 * PIECE + 123, 'p');
  for (const std::string tail : {"\"}", "\"} x"}) {
    SCOPED_TRACE(tail);
    std::string text = "{\"payload\":\"" + payload + tail;
    // The first 12 bytes are the opening {"payload":", so begin is the first payload byte.
    const char* const begin = text.data() + 12;
    std::vector<std::pair<const char*, const char*>> pieces;
    std::string error;
    const auto value = try_parse_json(text, error, [&](const char* from, const char* to) {
      pieces.emplace_back(from, to);
      // Zeroing each piece as soon as it is reported shows the reader has already copied it and
      // does not read it again, whether for the value or for the later trailing-characters fault.
      std::memset(const_cast<char*>(from), 0, static_cast<std::size_t>(to - from));
    });
    ASSERT_GE(pieces.size(), 5u);
    EXPECT_EQ(pieces.front().first, begin);
    EXPECT_EQ(pieces.back().second, begin + payload.size());
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      // Every piece but the last ends on a 2 MiB address boundary, and the pieces run unbroken
      // from the payload's first byte to its last.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pieces[i].second) % PIECE, 0u) << i;
      EXPECT_EQ(pieces[i + 1].first, pieces[i].second) << i;
    }
    if (value) {
      EXPECT_EQ((*value)["payload"], payload);
    } else {
      // The stray x is the last byte, so the column equals the text length.
      EXPECT_EQ(error, "trailing characters at line 1 column " + std::to_string(text.size()));
    }
  }
  // Short strings are copied in one piece, unreported.
  std::string error;
  bool reported = false;
  EXPECT_TRUE(try_parse_json("[\"" + std::string(1000, 's') + "\"]", error,
                             [&](const char*, const char*) { reported = true; }));
  EXPECT_FALSE(reported);
}

TEST(JsonReader, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  const auto nested = [](int depth) {
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
      open += i % 2 == 0 ? "[" : "{\"k\":";
      close.insert(0, i % 2 == 0 ? "]" : "}");
    }
    return open + "0" + close;
  };
  EXPECT_NO_THROW(parse_json(nested(127)));
  // Sibling containers do not add up.
  EXPECT_NO_THROW(parse_json("[" + nested(126) + "," + nested(126) + "]"));
  // Level 128 is a brace after 64 brackets and 63 `{"k":` openings.
  EXPECT_THROW_MSG(parse_json(nested(128)), "recursion limit exceeded at line 1 column 380");
}

TEST(JsonReader, PositionsCountLinesAndTheBytesSinceTheLastLineFeed) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,\n2 x]", "expected `,` or `]` at line 2 column 3"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"\n\n  tru", "EOF while parsing a value at line 3 column 5"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"{\r\n\"a\":1,\r\n}", "trailing comma at line 3 column 1"},
      {"\"\u00e9\\q\"", "invalid escape at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW_MSG(parse_json(c.text), c.message);
  }
}

TEST(JsonReader, OnlyJsonWhiteSpaceSurroundsTheValue) {
  EXPECT_EQ(parse_json(" \t\r\n{\"a\" :\n[ 1 , true ,null ]\t}\r\n "),
            json::parse(R"({"a":[1,true,null]})"));
  // Vertical tab and form feed are Unicode white space but not JSON white space, so they are
  // faults here even though trim_unicode_space strips them.
  EXPECT_THROW_MSG(parse_json("{}\v"), "trailing characters at line 1 column 3");
  EXPECT_THROW_MSG(parse_json("\f{}"), "expected value at line 1 column 1");
}

TEST(JsonReader, NonThrowingFormGivesTheSameValueOrMessage) {
  std::string error;
  // On success error stays empty; on failure it holds the message parse_json would throw.
  EXPECT_EQ(try_parse_json(R"({"a":[1]})", error), json::parse(R"({"a":[1]})"));
  EXPECT_EQ(error, "");
  EXPECT_EQ(try_parse_json("[1,]", error), std::nullopt);
  EXPECT_EQ(error, "trailing comma at line 1 column 4");
}

}  // namespace
}  // namespace talvenmar
