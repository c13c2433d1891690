#include "app/cli.hpp"

namespace talvenmar {}  // namespace talvenmar
