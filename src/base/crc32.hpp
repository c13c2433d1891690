// CRC-32 (ISO-HDLC, the zlib one) through libdeflate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <libdeflate.h>

namespace talvenmar {

inline std::uint32_t crc32(const void* bytes, std::size_t size) {
  return libdeflate_crc32(0, bytes, size);
}
inline std::uint32_t crc32(std::string_view bytes) { return crc32(bytes.data(), bytes.size()); }

}  // namespace talvenmar
