// Control frames as holvo reads them from a tunnel server: the first frame
// into AuthResp, then frame after frame as messages, over a connection
// that hands the bytes over in pieces. Every message read must survive
// being packed and read again unchanged.
//
// Input: one byte that seeds where the stream is cut, then the server's
// bytes.
#include <boost/asio/io_context.hpp>

#include "msg/frame.h"
#include "msg/unpack.h"
#include "support/drive.h"
#include "support/script_conn.h"
#include "util/utf8.h"

namespace {

namespace asio = boost::asio;
using namespace holvo;

// A frame has at least its 8-byte length, so a stream of n bytes holds at
// most n / 8 + 1 frames; this bound only keeps the loop obviously finite.
constexpr int kMaxFrames = 1 << 16;

msg::Message repacked(const msg::Message& m) {
  std::string packed = msg::Pack(m);
  auto again = msg::Unpack(packed);
  if (again.err || !again.value) fuzz::Fail("a packed message does not unpack: " + packed);
  return *again.value;
}

// Packing writes U+FFFD for bytes that are no UTF-8, so a message with
// such bytes changes once; from then on, and for every other message,
// packing and reading again changes nothing.
void checkRoundTrip(const msg::Message& m) {
  std::string described = msg::Describe(m);
  msg::Message once = repacked(m);
  if (util::ValidUtf8(described) && msg::Describe(once) != described) {
    fuzz::Fail("a message changed on its way through Pack and Unpack: " + msg::Pack(m));
  }
  if (msg::Describe(repacked(once)) != msg::Describe(once)) {
    fuzz::Fail("a message keeps changing through Pack and Unpack: " + msg::Pack(once));
  }
}

asio::awaitable<void> readAll(std::shared_ptr<fuzz::ScriptConn> server) {
  msg::AuthResp auth;
  if (co_await msg::ReadMsgInto(*server, auth)) co_return;
  checkRoundTrip(msg::Message(auth));
  for (int i = 0; i < kMaxFrames; ++i) {
    auto read = co_await msg::ReadMsg(*server);
    if (read.err) {
      // holvo drops the connection at any error; a frame read whole that
      // does not decode leaves the stream in step, so the target reads on
      // to reach the frames behind it.
      if (read.err.Message().starts_with("json") || read.err.Message().starts_with("Unsupported")) continue;
      co_return;
    }
    if (read.value) checkRoundTrip(*read.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::Bytes(data, size);
  std::uint8_t seed = fuzz::TakeByte(bytes);
  // The envelope decoder alone, on the whole input: the fast way in.
  if (auto direct = msg::Unpack(bytes); !direct.err && direct.value) checkRoundTrip(*direct.value);

  asio::io_context io;
  auto server = std::make_shared<fuzz::ScriptConn>(io.get_executor(), fuzz::Split(bytes, seed, seed % 64), "ctl");
  fuzz::RunPrivate(io, readAll(server));
  return 0;
}
