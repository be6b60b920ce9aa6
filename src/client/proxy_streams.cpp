// Multiplexed connections to a server that offered them: each visitor
// comes as a CONNECT stream instead of over a proxy connection of its own.
// While none is up (not yet, or it failed), the server falls back to proxy
// connections, which go on as before.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "client/deadline.h"
#include "client/model.h"
#include "client/streams_link.h"
#include "msg/frame.h"
#include "mux/connect_headers.h"
#include "mux/stream_conn.h"
#include "util/runtime.h"

namespace holvo::client {
namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

std::string takeHeader(mux::Headers& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::move(it->second);
}

}  // namespace

void ClientModel::startStreams(const std::string& token, const std::shared_ptr<StreamsLink>& link) {
  std::size_t loops = std::max<std::size_t>(util::ConnectionLoopExecutors().size(), 1);
  std::size_t count = std::min(loops, timings_.maxMuxConnections);
  for (std::size_t i = 0; i < count; ++i) {
    // Each on a connection loop of its own, taken in turn.
    ctl_->Go([self = shared_from_this(), token, link]() { return self->keepStreams(token, link); },
             streamsExecutor());
  }
}

asio::any_io_executor ClientModel::streamsExecutor() {
  // A connection loop is one thread, which serialises its handlers
  // already. A strand over it would add nothing but its cost, paid by
  // every handler of every visitor: the strand does not fit in the
  // executor's inline storage, so each copy of the executor that asks for
  // tracked work allocates.
  if (executor_ == util::Executor() && !util::ConnectionLoopExecutors().empty()) return util::ConnectionExecutor();
  return proxyExecutor();
}

asio::awaitable<void> ClientModel::keepStreams(std::string token, std::shared_ptr<StreamsLink> link) {
  auto self = shared_from_this();
  milliseconds wait = timings_.streamsRetryWait;
  while (!link->Ended()) {
    bool served = co_await streamConnection(token, link);
    if (link->Ended()) break;
    if (served) wait = timings_.streamsRetryWait;
    co_await link->Wait(wait);
    wait = std::min(wait * 2, timings_.maxReconnectWait);
  }
}

// One multiplexed connection, from its dial to its end. True when it
// carried a stream: the server took it, and a new one is worth trying at
// once.
asio::awaitable<bool> ClientModel::streamConnection(const std::string& token,
                                                    const std::shared_ptr<StreamsLink>& link) {
  auto dialled = co_await dialServer("mux");
  if (dialled.err) {
    log::Debug("Failed to open a multiplexed connection: %v", dialled.err);
    co_return false;
  }
  conn::ConnPtr c = dialled.value;
  {
    Deadline handshake(c, timings_.handshakeTimeout);
    util::Error err = co_await msg::WriteMsg(*c, msg::RegMux(ClientId(), token));
    if (err || handshake.Expired()) {
      c->Debug("Failed to write RegMux: %v", err ? err : util::Error("the TLS handshake timed out"));
      c->Close();
      co_return false;
    }
  }
  std::weak_ptr<ClientModel> weak = shared_from_this();
  auto session = mux::Session::New(c, mux::Session::Role::kAnswerer, mux::Windows{},
                                   [weak](mux::StreamConnPtr stream) {
                                     if (auto self = weak.lock()) self->serveStream(stream);
                                   },
                                   mux::Heartbeat{timings_.streamsPingInterval, timings_.streamsPingTimeout});
  if (!link->Add(session)) {
    c->Close();
    co_return false;
  }
  util::Error err = co_await session->Run();
  link->Remove(session.get());
  if (err) c->Debug("Multiplexed connection ended: %v", err);
  co_return session->Served() > 0;
}

void ClientModel::serveStream(const std::shared_ptr<mux::StreamConn>& stream) {
  mux::Headers headers = stream->TakeRequestHeaders();
  msg::StartProxy start(takeHeader(headers, mux::kUrlHeader), takeHeader(headers, mux::kClientAddrHeader));
  std::optional<mvc::Tunnel> tunnel = findTunnel(start.Url);
  if (!tunnel) {
    // Refused before its answer: the server may still serve the visitor
    // another way.
    stream->Error("Couldn't find tunnel for proxy: %s", start.Url);
    stream->Abort();
    return;
  }
  stream->Accept();
  // Go calls its task once: what it holds moves on into the visitor's task.
  auto serve = [self = shared_from_this(), stream, start = std::move(start), tunnel = std::move(*tunnel)]() mutable {
    return self->serveVisitor(stream, std::move(start), std::move(tunnel));
  };
  ctl_->Go(std::move(serve), stream->GetExecutor());
}

}  // namespace holvo::client
