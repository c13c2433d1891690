#include "engine/homomorphic_hash_dedup.hpp"

namespace talvenmar {}  // namespace talvenmar
