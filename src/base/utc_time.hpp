// Times as people and JSON read them.
#pragma once

#include <cstdint>
#include <string>

namespace talvenmar {

// Unix seconds as RFC 3339 in UTC: "2027-01-15T10:00:00Z" (a year beyond
// 9999 is written with all its digits).
std::string rfc3339_utc(std::uint64_t seconds);

}  // namespace talvenmar
