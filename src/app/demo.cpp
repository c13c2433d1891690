#include "app/demo.hpp"

namespace talvenmar {}  // namespace talvenmar
