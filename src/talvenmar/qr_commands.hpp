// The commands that carry a file's exact bytes across an air gap as QR
// pictures: `qr send` draws the pictures and the page that shows them, `qr
// receive` reads the bytes back from photographs of them.
#pragma once

#include <cstddef>

#include "talvenmar/session.hpp"

namespace talvenmar::people {

// qr send FILE -o DIR [--chunk-size N] [--json]
int run_qr_send(Session& session);
// qr receive PICTURE... [-o OUT] [--json]
int run_qr_receive(Session& session);

// The largest picture file read: far above a phone's photograph, and below
// what the optical helper would refuse to decode anyway.
inline constexpr std::size_t MAX_PICTURE_BYTES = std::size_t{256} << 20;

}  // namespace talvenmar::people
