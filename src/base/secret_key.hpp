// The node's secret keys.
#pragma once

#include <array>
#include <cstdint>

namespace talvenmar {

// A secret key: the 32 raw bytes of a SHA-256 digest. Kept in memory only;
// never printed, logged or written.
using SecretKey = std::array<std::uint8_t, 32>;

}  // namespace talvenmar
