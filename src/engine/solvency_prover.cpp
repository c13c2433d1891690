#include "engine/solvency_prover.hpp"

namespace talvenmar {}  // namespace talvenmar
