/*
 * Checks the JSON writer through to_json_text and write_json. It covers which characters a string
 * escapes, and that invalid UTF-8 in any string or member name is refused with the project's own
 * error. It also covers compact objects with members sorted by raw bytes, appending to the
 * caller's buffer, and the printed form of doubles. The last test feeds the writer's output to
 * parse_json and requires the same value back, both for fixed texts and for random doubles
 * compared bit for bit.
 */
#include "bridge/json_writer.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "bridge/json_reader.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x0e\x1f", 5), R"("\u0000\u0001\u000b\u000e\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"\u00e9\u4e2d\u2028\U0001F600", "\"\u00e9\u4e2d\u2028\U0001F600\""},
      {"</script>", R"("</script>")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(to_json_text(c.text), c.written);
  }
}

TEST(JsonWriter, InvalidUtf8AnywhereInAStringOrANameIsTheProjectsError) {
  // Each bad sequence sits where a partial check could miss it: at the very end, after valid
  // multibyte text, after a 40-byte ASCII run, in a member name, or in an array nested inside an
  // object.
  const json cases[] = {
      json("ok \xff"),
      json("abc\xc3"),                                    // cut short at the end
      json("\u00e9 fine, then \xc0\xaf"),                 // overlong, after valid text
      json(std::string(40, 'a') + "\xf4\x90\x80\x80"),    // beyond U+10FFFF, past a long run
      json::object({{"\xed\xa0\x80", 1}}),                // a surrogate in a name
      json::array({1, json::object({{"k", {"\x80"}}})}),  // deep inside
  };
  for (const auto& value : cases) {
    // The replace handler lets the trace dump the invalid value without nlohmann itself throwing
    // on it.
    SCOPED_TRACE(value.dump(-1, ' ', false, json::error_handler_t::replace));
    std::string out;
    EXPECT_THROW_MSG(write_json(value, out), "cannot write a JSON string that is not valid UTF-8");
  }
}

TEST(JsonWriter, ObjectsAreCompactWithMembersInByteOrder) {
  // Members are added out of order so the expected text pins byte order. The empty name comes
  // first, then B (0x42) before a, and a before a"b as its prefix. Next, a"b sorts before aa
  // because the quote is below a, and the é name comes last because its first byte is 0xC3. The
  // nested object's x and y are sorted too.
  json value = json::object();
  value["b"] = 1;
  value["\u00e9"] = json::array({json::object({{"y", nullptr}, {"x", true}}), "s"});
  value["B"] = json::object();
  value["aa"] = json::array();
  value["a"] = false;
  value[""] = -7;
  value["a\"b"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(to_json_text(value),
            R"({"":-7,"B":{},"a":false,"a\"b":18446744073709551615,"aa":[],"b":1,)"
            "\"\u00e9\":[{\"x\":true,\"y\":null},\"s\"]}");
}

TEST(JsonWriter, AppendsToWhatTheBufferHolds) {
  std::string out = "prefix ";
  write_json(json::array({1, "two"}), out);
  EXPECT_EQ(out, R"(prefix [1,"two"])");
}

TEST(JsonWriter, DoublesInTheirShortestFormPlainOrWithExponent) {
  struct Case {
    double value;
    const char* written;
  };
  // Plain notation covers magnitudes from 1e-5 up to just below 1e16, and integral values keep .0;
  // outside that range the exponent form is used, with + on positive exponents. Digits are the
  // fewest that read back to the same double, so 1234567890123.4567 prints ending in 4568. The
  // value -0.0 keeps its sign, and NaN and infinity become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {12.34, "12.34"},
      {123456789.0, "123456789.0"},
      {985.8725439658473, "985.8725439658473"},
      {0.000123, "0.000123"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-4.1e-24, "-4.1e-24"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123.4567, "1234567890123.4568"},
      {1e16, "1e+16"},
      {1.2345e16, "1.2345e+16"},
      {1e20, "1e+20"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(to_json_text(c.value), c.written);
  }
  // An integral double keeps its fraction; an integer has none.
  EXPECT_EQ(to_json_text(json::array({7.0, 7, std::int64_t{-7}})), "[7.0,7,-7]");
}

TEST(JsonWriter, ReadingBackWhatWasWrittenGivesTheSameValue) {
  for (const char* text : {R"({"a":[1,-2,3.25,1e+20,-0.0,"\u0000\n\"x"],"b":{"c":null,"d":true}})",
                           R"([18446744073709551615,-9223372036854775808,9007199254740992.0])",
                           R"("")", R"([[],{},[{}]])"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_json_text(parse_json(text)), text);
  }
  // Any finite double comes back with the same bits.
  std::mt19937_64 random(20240611);
  // The fixed seed replays the same bit patterns on every run. bit_cast makes each draw a double
  // of any sign and exponent, and non-finite draws are skipped because they are written as null.
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = to_json_text(value);
    SCOPED_TRACE(text);
    const json back = parse_json(text);
    // The type check rules out an integral double coming back as an integer, and comparing bits
    // rather than values tells -0.0 from 0.0.
    ASSERT_EQ(back.type(), json::value_t::number_float);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.get<double>()),
              std::bit_cast<std::uint64_t>(value));
  }
}

}  // namespace
}  // namespace talvenmar
