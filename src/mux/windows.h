// How much a multiplexed connection lets its peer send ahead. One stream
// may have a whole window in flight, so the stream window is what lets one
// stream fill a core. The connection's window is handed back as soon as
// bytes arrive (they are already counted against their stream), so a
// visitor that stops reading stalls its own stream and no other, until
// the connection's streams hold `held` bytes unread: from then on it is
// handed back only as readers take bytes. A peer can so make us hold at
// most held + connection bytes, however many streams it opens.
#pragma once

#include <cstddef>
#include <cstdint>

namespace holvo::mux {

struct Windows {
  std::int32_t connection = 16 << 20;
  std::int32_t stream = 4 << 20;
  // Bytes a stream's writer may queue before its Write waits for the
  // peer's window: like a socket's send buffer.
  std::size_t outbox = 256 << 10;
  // Streams the peer may have open at once; more are refused.
  std::uint32_t maxStreams = 4096;
  // Received bytes all streams together may hold unread (see above).
  std::size_t held = 64 << 20;
};

}  // namespace holvo::mux
