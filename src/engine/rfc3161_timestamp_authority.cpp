#include "engine/rfc3161_timestamp_authority.hpp"

namespace talvenmar {}  // namespace talvenmar
