#include "app/json_writer.hpp"

namespace talvenmar {}  // namespace talvenmar
