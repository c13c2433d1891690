#include "app/agent_bridge.hpp"

namespace talvenmar {}  // namespace talvenmar
