#include "msg/frame.h"

#include <algorithm>
#include <boost/asio/error.hpp>

#include "msg/unpack.h"
#include "util/format.h"

namespace holvo::msg {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kHeaderLength = 8;
constexpr std::size_t kBodyStep = 16 * 1024;
constexpr std::string_view kMask = "********";

util::Error ioError(const boost::system::error_code& ec) { return util::Error(ec.message()); }

// Reads until the buffer is full or the connection fails or ends. A stream
// may hand a large frame over in several pieces, so one read is not enough.
asio::awaitable<conn::IoResult> readFull(conn::Conn& c, asio::mutable_buffer buffer) {
  conn::IoResult total;
  while (total.n < buffer.size()) {
    conn::IoResult r = co_await c.Read(buffer + total.n);
    total.n += r.n;
    if (r.ec) {
      total.ec = r.ec;
      break;
    }
  }
  co_return total;
}

// What the debug line shows: credentials are masked, the wire is not. A
// client id is one too: whoever holds it may register proxy connections
// for that client.
Message masked(Message m) {
  auto mask = [](std::string& s) {
    if (!s.empty()) s = kMask;
  };
  if (auto* auth = std::get_if<Auth>(&m)) {
    mask(auth->User);
    mask(auth->Password);
    mask(auth->ClientId);
  } else if (auto* resp = std::get_if<AuthResp>(&m)) {
    mask(resp->ClientId);
    mask(resp->MuxToken);
  } else if (auto* mux = std::get_if<RegMux>(&m)) {
    mask(mux->ClientId);
    mask(mux->MuxToken);
  } else if (auto* reg = std::get_if<RegProxy>(&m)) {
    mask(reg->ClientId);
  } else if (auto* req = std::get_if<ReqTunnel>(&m)) {
    mask(req->HttpAuth);
  }
  return m;
}

// A frame read, as the debug line shows it: a message it holds with its
// secrets masked (the server sends the client id; holvod reads tokens).
// A body that does not decode may hold them too: only its size is shown.
std::string forLog(const std::string& body) {
  util::Result<std::optional<Message>> m = Unpack(body);
  if (m.value) return Pack(masked(std::move(*m.value)));
  if (m.err) return util::Sprintf("of %d bytes that does not decode: %s", body.size(), m.err.Message());
  return "with a null payload";
}

// The length and the body go out in one write: over TLS that is one
// record and one send instead of two, and on a connection used from
// another strand one hop instead of two. Bytes that follow the frame
// (a visitor's request head behind StartProxy) ride in the same write.
std::string frameBytes(std::string_view body, std::string_view after) {
  auto length = static_cast<std::uint64_t>(body.size());
  std::string wire;
  wire.reserve(kHeaderLength + body.size() + after.size());
  for (std::size_t i = 0; i < kHeaderLength; ++i) wire.push_back(static_cast<char>(length >> (8 * i)));
  wire += body;
  wire += after;
  return wire;
}

asio::awaitable<util::Error> writeAll(conn::Conn& c, std::string wire) {
  conn::IoResult r = co_await c.Write(asio::buffer(wire));
  if (r.ec) co_return ioError(r.ec);
  co_return util::Error{};
}

}  // namespace

// Not a coroutine itself: the message is packed before this returns, so the
// awaitable it gives holds no reference to the caller's message and may be
// awaited after that message is gone.
asio::awaitable<util::Error> WriteMsg(conn::Conn& c, const Message& m) { return WriteMsg(c, m, {}); }

// The bytes after the frame are copied before this returns too.
asio::awaitable<util::Error> WriteMsg(conn::Conn& c, const Message& m, std::string_view after) {
  if (log::Enabled(log::Level::Debug)) c.Debug("Writing message: %s", Pack(masked(m)));
  return writeAll(c, frameBytes(Pack(m), after));
}

asio::awaitable<util::Result<std::string>> readMsgShared(conn::Conn& c, std::int64_t maxLength) {
  c.Debug("Waiting to read message");
  unsigned char header[kHeaderLength];
  conn::IoResult r = co_await readFull(c, asio::buffer(header));
  if (r.ec) co_return util::Result<std::string>{{}, ioError(r.ec)};
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kHeaderLength; ++i) bits |= std::uint64_t{header[i]} << (8 * i);
  auto length = static_cast<std::int64_t>(bits);
  c.Debug("Reading message with length: %d", length);

  // The length comes from the peer: refuse it before allocating anything.
  const std::int64_t bound = std::min(maxLength, kMaxFrameLength);
  if (length < 0 || length > bound) {
    co_return util::Result<std::string>{
        {}, util::Errorf("Invalid message length %d: must be between 0 and %d bytes", length, bound)};
  }

  // The buffer grows with the bytes that come, not with the length the
  // peer announced.
  std::string buffer;
  r = {};
  while (buffer.size() < static_cast<std::size_t>(length) && !r.ec) {
    std::size_t had = buffer.size();
    buffer.resize(had + std::min(kBodyStep, static_cast<std::size_t>(length) - had));
    conn::IoResult piece = co_await readFull(c, asio::buffer(buffer.data() + had, buffer.size() - had));
    buffer.resize(had + piece.n);
    r.n = buffer.size();
    r.ec = piece.ec;
  }
  if (log::Enabled(log::Level::Debug)) c.Debug("Read message %s", forLog(buffer));
  if (r.ec && r.ec != asio::error::eof) co_return util::Result<std::string>{std::move(buffer), ioError(r.ec)};
  if (static_cast<std::int64_t>(r.n) != length) {
    co_return util::Result<std::string>{std::move(buffer),
                                        util::Errorf("Expected to read %d bytes, but only read %d", length, r.n)};
  }
  co_return util::Result<std::string>{std::move(buffer), {}};
}

asio::awaitable<util::Result<std::optional<Message>>> ReadMsg(conn::Conn& c) {
  Frame frame = co_await ReadFrame(c, kMaxFrameLength);
  co_return util::Result<std::optional<Message>>{std::move(frame.message), std::move(frame.err)};
}

asio::awaitable<Frame> ReadFrame(conn::Conn& c, std::int64_t maxLength) {
  Frame frame;
  util::Result<std::string> body = co_await readMsgShared(c, maxLength);
  if (body.err) {
    frame.err = std::move(body.err);
    co_return frame;
  }
  util::Result<std::optional<Message>> m = Unpack(body.value);
  frame.message = std::move(m.value);
  frame.undecodable = static_cast<bool>(m.err);
  frame.err = std::move(m.err);
  co_return frame;
}

template <class T>
asio::awaitable<util::Error> ReadMsgInto(conn::Conn& c, T& into) {
  util::Result<std::string> body = co_await readMsgShared(c);
  if (body.err) co_return std::move(body.err);
  co_return UnpackInto(body.value, into);
}

template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, Auth&);
template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, AuthResp&);
template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, ReqTunnel&);
template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, NewTunnel&);
template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, RegProxy&);
template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, ReqProxy&);
template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, StartProxy&);
template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, Ping&);
template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, Pong&);
template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, RegMux&);
template asio::awaitable<util::Error> ReadMsgInto(conn::Conn&, Message&);

}  // namespace holvo::msg
