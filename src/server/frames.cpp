/*
 * Reads one control message: an eight-byte little-endian length, then that many bytes of body,
 * which msg::Unpack decodes. Both parts go through readFull, which loops over short reads, and the
 * length is checked before the body is touched. Failures come back in the Frame.
 */
#include "server/frames.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <cstdint>
#include <string>

#include "util/format.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kHeaderLength = 8;
// The body grows by at most this much per read, so that an announced
// length costs nothing until its bytes arrive.
constexpr std::size_t kBodyStep = 16 * 1024;

// midFrame: part of the frame was read before, so even an end of input
// at the first byte is unexpected.
asio::awaitable<util::Error> readFull(conn::Conn& c, asio::mutable_buffer buffer, bool midFrame) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    conn::IoResult r = co_await c.Read(buffer + done);
    done += r.n;
    // An error that comes with the last bytes wanted is dropped: the buffer is full, so this read
    // succeeded.
    if (r.ec && done < buffer.size()) {
      if (r.ec == asio::error::eof && (done > 0 || midFrame)) co_return util::Error("unexpected EOF");
      co_return util::Error(r.ec.message());
    }
  }
  co_return util::Error{};
}

asio::awaitable<util::Error> readBody(conn::Conn& c, std::size_t length, std::string& body) {
  // A length of 40000 grows the body to 16384, 32768, then 40000; a length of 0 reads nothing.
  while (body.size() < length) {
    std::size_t had = body.size();
    body.resize(had + std::min(kBodyStep, length - had));
    util::Error err = co_await readFull(c, asio::buffer(body.data() + had, body.size() - had), true);
    if (err) co_return err;
  }
  co_return util::Error{};
}

}  // namespace

asio::awaitable<Frame> ReadMessage(conn::Conn& c, std::size_t maxLength) {
  Frame frame;
  unsigned char header[kHeaderLength];
  if (util::Error err = co_await readFull(c, asio::buffer(header), false)) {
    frame.err = std::move(err);
    co_return frame;
  }
  std::uint64_t bits = 0;
  // Widened before the shift, as shifting an int by 32 or more is undefined. Bytes 5, 1 and six
  // zeros give 5 + 256 = 261.
  for (std::size_t i = 0; i < kHeaderLength; ++i) bits |= std::uint64_t{header[i]} << (8 * i);
  // A length with its top bit set turns negative here, which the check below refuses.
  auto length = static_cast<std::int64_t>(bits);
  const auto bound = static_cast<std::int64_t>(std::min<std::size_t>(maxLength, msg::kMaxFrameLength));
  if (length < 0 || length > bound) {
    frame.err = util::Errorf("Invalid message length %d: must be between 0 and %d bytes", length, bound);
    co_return frame;
  }
  std::string body;
  if (util::Error err = co_await readBody(c, static_cast<std::size_t>(length), body)) {
    frame.err = std::move(err);
    co_return frame;
  }
  util::Result<std::optional<msg::Message>> m = msg::Unpack(body);
  frame.message = std::move(m.value);
  if (m.err) {
    frame.err = std::move(m.err);
    frame.undecodable = true;
  } else if (frame.message) {
    c.Debug("Read message of type %s", msg::TypeName(*frame.message));
  }
  co_return frame;
}

}  // namespace holvo::server
