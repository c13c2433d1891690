// The reference cases of hexadecimal decoding, shared by the hex and optical codec tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvenmar::testing {

struct HexDecodeCase {
  std::string input;     // the text to decode, one byte per character of the literal
  bool ok = false;       // true: `expected` holds the decoded bytes in lower-case hex
  std::string expected;  // decoded bytes as hex, or the exact error message
};

// A JSON string literal whose characters U+0000 to U+00FF each stand for one byte.
inline std::string latin1_literal(const std::string& literal) {
  const std::string utf8 = nlohmann::json::parse(literal).get<std::string>();
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      bytes += static_cast<char>(lead);
    } else if ((lead == 0xc2 || lead == 0xc3) && i + 1 < utf8.size()) {
      bytes +=
          static_cast<char>((lead & 0x03) << 6 | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
    } else {
      ADD_FAILURE() << "character above U+00FF in " << literal;
    }
  }
  return bytes;
}

inline std::vector<HexDecodeCase> load_hex_decode_cases() {
  std::vector<HexDecodeCase> cases;
  for (const std::string& line : split_lines(read_file(vector_path("hex_decode.tsv")))) {
    if (line.empty()) continue;
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) {
      ADD_FAILURE() << "malformed vector line: " << line;
      continue;
    }
    const std::string verdict = line.substr(tab1 + 1, tab2 - tab1 - 1);
    EXPECT_TRUE(verdict == "OK" || verdict == "ERR") << line;
    cases.push_back({latin1_literal(line.substr(0, tab1)), verdict == "OK", line.substr(tab2 + 1)});
  }
  EXPECT_FALSE(cases.empty());
  return cases;
}

}  // namespace talvenmar::testing
