#include "engine/merkle_chronicle_archive.hpp"

namespace talvenmar {}  // namespace talvenmar
