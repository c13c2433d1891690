#include "engine/archive_engine.hpp"

namespace talvenmar {}  // namespace talvenmar
