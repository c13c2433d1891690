#include "engine/airgap_optical_qr_codec.hpp"

namespace talvenmar {}  // namespace talvenmar
