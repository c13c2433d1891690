#include "app/json_reader.hpp"

namespace talvenmar {}  // namespace talvenmar
