// talvenmar-archive-optical: draws QR symbols as PNG pictures and finds QR
// symbols in pictures for the main program, which starts it with a socket as
// its standard input and output and talks to it in the messages of
// optical/companion_protocol.hpp until it closes its end.
#include <malloc.h>

#include <csignal>
#include <exception>
#include <string>

#include "base/error.hpp"
#include "optical/companion_protocol.hpp"
#include "optical/qr_symbol.hpp"

namespace talvenmar {
namespace {

QrLevel parse_level(const std::string& letter) {
  for (const QrLevel level : {QrLevel::L, QrLevel::M, QrLevel::Q, QrLevel::H}) {
    if (letter.size() == 1 && letter[0] == level_letter(level)) return level;
  }
  throw Error("unknown error correction level " + letter);
}

PictureFormat parse_format(const std::string& name) {
  if (name == "png") return PictureFormat::Png;
  if (name == "jpeg") return PictureFormat::Jpeg;
  if (name == "pgm") return PictureFormat::Pgm;
  throw Error("unknown picture format " + name);
}

CompanionMessage answer(const CompanionMessage& request) {
  const std::string& op = request.empty() ? std::string() : request[0];
  if (op == "version" && request.size() == 3) {
    return {"ok", std::to_string(smallest_qr_version(request[2], parse_level(request[1])))};
  }
  if (op == "draw" && request.size() == 5) {
    const QrSymbol symbol =
        encode_qr_symbol(request[1], std::stoi(request[2]), parse_level(request[3]));
    return {"ok", symbol_png(symbol, std::stoi(request[4]))};
  }
  if (op == "read" && request.size() == 3) {
    CompanionMessage result{"ok"};
    for (std::string& text :
         read_qr_symbols(decode_picture(request[2], parse_format(request[1])))) {
      result.push_back(std::move(text));
    }
    return result;
  }
  throw Error("unknown request " + op);
}

int serve() {
  std::signal(SIGPIPE, SIG_IGN);
  // Every request allocates buffers of a picture's size again (its bytes, its
  // pixels, the reader's work); keeping freed memory in the heap instead of
  // handing it back to the system after each spares page faults that would
  // cost more than reading a small symbol.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  try {
    while (const auto request = read_message(0)) {
      CompanionMessage reply;
      try {
        reply = answer(*request);
      } catch (const Error& error) {
        reply = {"error", error.message()};
      } catch (const std::exception& error) {
        reply = {"error", error.what()};
      }
      write_message(1, reply);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "talvenmar-archive-optical: %s\n", error.what());
    return 1;
  }
}

}  // namespace
}  // namespace talvenmar

int main() { return talvenmar::serve(); }
