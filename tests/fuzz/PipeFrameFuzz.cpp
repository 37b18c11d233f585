// Any bytes as the stream of a pipe connection, cut into pieces of varying size and read both
// through Feed and straight into the body: no crash, no hang, and a body buffer that never runs
// far ahead of the bytes that arrived.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pipes/NamedPipes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;  // bytes per read
  const bool direct = data[1] & 1;        // long bodies read straight into their buffer
  const char* p = reinterpret_cast<const char*>(data + 2);
  size_t left = size - 2;
  const size_t streamBytes = left;
  size_t messageBytes = 0, messages = 0;
  kw::plat::PipeFrameReader reader;
  const kw::plat::PipeFrameReader::Sink sink = [&](std::string&& m) {
    messageBytes += m.size();
    ++messages;
  };
  while (left > 0) {
    const size_t n = std::min(piece, left);
    const std::span<char> room = direct ? reader.BodyRoom(1) : std::span<char>();
    if (!room.empty()) {
      // The room may be larger than what arrived, but only by a bounded amount.
      if (room.size() > 2 * streamBytes + 65536) std::abort();
      const size_t put = std::min(n, room.size());
      std::memcpy(room.data(), p, put);
      reader.BodyFilled(put, sink);
      p += put;
      left -= put;
      continue;
    }
    if (reader.Feed(p, n, sink) != 0) break;  // an oversized length ends the stream
    p += n;
    left -= n;
  }
  // Every message took its 4-byte length from the stream as well.
  if (messageBytes + 4 * messages > streamBytes) std::abort();
  return 0;
}
