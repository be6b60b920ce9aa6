// The HTTP capture: a connection to a local service wrapped by the capture's
// tee, the visitor's request bytes written through it and the service's
// response bytes read through it, each stream cut at points of its own.
// The capture parses both copies into transactions; whatever it makes of
// them, the proxied bytes must pass unchanged both ways and the capture's
// readers must end once both streams have.
//
// Input: one byte that seeds the cuts, the request bytes, the separator
// line "~~response~~\n", the response bytes (without a separator, all of
// it is requests).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>

#include "conn/join.h"
#include "conn/tee.h"
#include "proto/http.h"
#include "support/drive.h"
#include "support/script_conn.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
using namespace holvo;

constexpr std::string_view kSeparator = "~~response~~\n";

// The capture of the program: made once, its hub lives with the process.
// A listener takes every snapshot, as the views do.
std::shared_ptr<proto::Http> capture() {
  static std::shared_ptr<proto::Http> http = [] {
    auto h = proto::NewHttp();
    fuzz::RunShared([](std::shared_ptr<proto::Http> h) -> asio::awaitable<void> {
      auto listener = co_await h->Txns->Reg();
      asio::co_spawn(util::Executor(), [listener]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, batch] = co_await listener->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          for (const auto& txn : *batch) {
            if (!txn->Req) fuzz::Fail("a snapshot without its request");
          }
        }
      }, asio::detached);
    }(h));
    return h;
  }();
  return http;
}

struct Streams {
  std::string_view requests, responses;
};

Streams splitInput(std::string_view bytes) {
  std::size_t at = bytes.find(kSeparator);
  if (at == std::string_view::npos) return {bytes, {}};
  return {bytes.substr(0, at), bytes.substr(at + kSeparator.size())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::Bytes(data, size);
  std::uint8_t seed = fuzz::TakeByte(bytes);
  Streams s = splitInput(bytes);
  auto http = capture();

  // Each piece costs the capture a hand-over through its pipes; about a
  // dozen per stream find the boundaries without slowing every run.
  auto pieces = [](std::string_view stream, std::uint32_t seed) {
    return fuzz::Split(stream, seed, std::max<std::size_t>(1 + seed % 97, stream.size() / 12));
  };
  auto ex = asio::make_strand(util::Executor());
  auto visitor = std::make_shared<fuzz::ScriptConn>(ex, pieces(s.requests, seed), "visitor");
  auto service = std::make_shared<fuzz::ScriptConn>(ex, pieces(s.responses, seed ^ 0x5a), "local");
  std::weak_ptr<conn::Conn> watched;
  fuzz::RunShared([](std::shared_ptr<proto::Http> http, std::shared_ptr<fuzz::ScriptConn> visitor,
                     std::shared_ptr<fuzz::ScriptConn> service,
                     std::weak_ptr<conn::Conn>& watched) -> asio::awaitable<void> {
    auto tee = std::dynamic_pointer_cast<conn::Tee>(http->WrapConn(service, std::any()));
    if (!tee) fuzz::Fail("the capture's connection is no tee");
    watched = tee;
    // The two directions of a join, without its closing of both legs at
    // the first end: each stream is carried whole.
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Done>(tee->GetExecutor(), 2);
    asio::co_spawn(tee->GetExecutor(), [tee, visitor]() -> asio::awaitable<void> {
      co_await tee->ReadFrom(*visitor);
    }, [done](std::exception_ptr e) {
      done->try_send(boost::system::error_code{});
      if (e) std::rethrow_exception(e);
    });
    asio::co_spawn(tee->GetExecutor(), [tee, visitor]() -> asio::awaitable<void> {
      co_await conn::Copy(*tee, *visitor);
    }, [done](std::exception_ptr e) {
      done->try_send(boost::system::error_code{});
      if (e) std::rethrow_exception(e);
    });
    for (int i = 0; i < 2; ++i) co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    tee->Close();
  }(http, visitor, service, watched));

  // The readers hold the tee until they have ended.
  fuzz::RunSharedUntil([&] { return watched.expired(); });
  util::IoContext().poll();

  if (service->Written() != s.requests) fuzz::Fail("the request bytes changed on their way to the service");
  if (visitor->Written() != s.responses) fuzz::Fail("the response bytes changed on their way to the visitor");
  return 0;
}
