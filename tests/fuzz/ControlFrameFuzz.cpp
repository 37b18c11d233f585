// Any bytes as what a control-socket client sends (or a service answers), in pieces of varying
// size: frames are taken off the buffer as the service does, and each is read as a request and
// as an answer. No crash, no hang, and the buffer stays within one frame plus one piece.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/services/ServiceProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = kw::plat::svcwire;
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 200;
  const char* p = reinterpret_cast<const char*>(data + 1);
  size_t left = size - 1;
  std::string buffer, payload;
  while (left > 0) {
    const size_t n = std::min(piece, left);
    buffer.append(p, n);
    p += n;
    left -= n;
    wire::FrameTake took;
    while ((took = wire::TakeFrame(buffer, payload)) == wire::FrameTake::Frame) {
      if (payload.empty() || payload.size() > wire::kMaxFrame) std::abort();
      bool query = false;
      uint32_t code = 0;
      wire::ParseRequest(payload, query, code);
      uint32_t error = 0;
      kw::plat::ServiceStatus status, again;
      if (wire::ParseAnswer(payload, error, status)) {
        if (!wire::ParseStatus(wire::FormatStatus(status), again)) std::abort();
        if (wire::FormatStatus(again) != wire::FormatStatus(status)) std::abort();
      }
    }
    if (took == wire::FrameTake::Bad) return 0;  // the service closes such a client
    if (buffer.size() > 4 + wire::kMaxFrame + piece) std::abort();
  }
  return 0;
}
