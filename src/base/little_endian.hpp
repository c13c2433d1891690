// Unsigned integers in the little-endian byte order of the on-disk formats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvenmar {

// Writes the low `size` bytes of `value`, least significant first.
inline void put_le(std::uint8_t* out, std::uint64_t value, std::size_t size = 8) {
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Reads `size` bytes, least significant first.
inline std::uint64_t get_le(const std::uint8_t* in, std::size_t size = 8) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace talvenmar
