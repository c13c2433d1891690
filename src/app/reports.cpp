#include "app/reports.hpp"

namespace talvenmar {}  // namespace talvenmar
