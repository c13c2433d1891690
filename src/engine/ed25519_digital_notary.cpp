#include "engine/ed25519_digital_notary.hpp"

namespace talvenmar {}  // namespace talvenmar
