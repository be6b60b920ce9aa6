#include "server/frames.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <cstdint>
#include <string>

#include "util/format.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

using MessageResult = util::Result<std::optional<msg::Message>>;

constexpr std::size_t kHeaderLength = 8;

asio::awaitable<util::Error> readFull(conn::Conn& c, asio::mutable_buffer buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    conn::IoResult r = co_await c.Read(buffer + done);
    done += r.n;
    if (r.ec && done < buffer.size()) {
      if (r.ec == asio::error::eof && done > 0) co_return util::Error("unexpected EOF");
      co_return util::Error(r.ec.message());
    }
  }
  co_return util::Error{};
}

}  // namespace

asio::awaitable<MessageResult> ReadMessage(conn::Conn& c) {
  unsigned char header[kHeaderLength];
  if (util::Error err = co_await readFull(c, asio::buffer(header)))
    co_return MessageResult{{}, std::move(err)};
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kHeaderLength; ++i) bits |= std::uint64_t{header[i]} << (8 * i);
  auto length = static_cast<std::int64_t>(bits);
  if (length < 0 || length > msg::kMaxFrameLength) {
    co_return MessageResult{{},
                            util::Errorf("Invalid message length %d: must be between 0 and %d bytes", length,
                                         msg::kMaxFrameLength)};
  }
  std::string body(static_cast<std::size_t>(length), '\0');
  if (util::Error err = co_await readFull(c, asio::buffer(body))) co_return MessageResult{{}, std::move(err)};
  MessageResult m = msg::Unpack(body);
  if (!m.err && m.value) c.Debug("Read message of type %s", msg::TypeName(*m.value));
  co_return m;
}

}  // namespace holvo::server
