#include "app/settings.hpp"

namespace talvenmar {}  // namespace talvenmar
