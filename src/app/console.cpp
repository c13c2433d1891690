#include "app/console.hpp"

namespace talvenmar {}  // namespace talvenmar
