#include "engine/node_identity.hpp"

namespace talvenmar {}  // namespace talvenmar
