#include "engine/cold_vault.hpp"

namespace talvenmar {}  // namespace talvenmar
