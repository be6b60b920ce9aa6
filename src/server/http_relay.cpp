#include "server/http_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>

#include "conn/copy_buffer.h"
#include "server/deadline.h"
#include "server/pages.h"

namespace holvo::server {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

enum class Leg { kUp, kDown };

// Shared by the relay and its two legs, which all run on the one executor
// of the join: no lock.
struct RelayState {
  explicit RelayState(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}

  void Ended(Leg leg) {
    ended[endedCount++] = leg;
    wake.cancel();
  }
  // The legs in the order they ended, one per call; waits for the next.
  asio::awaitable<Leg> NextEnded() {
    while (taken == endedCount) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ended[taken++];
  }

  error_code up, down;  // how each leg ended; none for an end of input
  std::size_t answered = 0;  // bytes from the proxy to the visitor

 private:
  // A timer that never expires, cancelled as a leg ends: waiting costs no
  // allocation, where a channel's queue would be held for the relay's life.
  asio::steady_timer wake;
  std::array<Leg, 2> ended{};
  int endedCount = 0, taken = 0;
};

// A failure that the join did not cause itself by closing a leg.
bool isAbort(const error_code& ec) {
  return ec && ec != asio::error::eof && ec != asio::error::operation_aborted &&
         ec != asio::error::bad_descriptor;
}

// The legs, each a task of its own whose outcome is reported to the
// relay, and each one frame (no wrapper around it) for as long as the
// visitor stays.

// Visitor to client, through the gate. A buffer is held only while bytes
// flow, as in a join.
asio::awaitable<error_code> up(conn::ConnPtr visitor, conn::ConnPtr proxy, std::shared_ptr<RequestGate> gate) {
  while (!gate->Refusal()) {
    if (error_code ec = co_await visitor->WaitReadable()) co_return ec;
    conn::CopyBuffer chunk;
    for (;;) {
      conn::IoResult r = co_await visitor->Read(asio::buffer(chunk.data(), conn::CopyBuffer::kSize));
      if (r.n > 0) {
        std::string_view pass = gate->Feed(std::string_view(chunk.data(), r.n));
        if (!pass.empty()) {
          conn::IoResult w = co_await proxy->Write(asio::buffer(pass.data(), pass.size()));
          if (w.ec) co_return w.ec;
        }
        if (gate->Refusal()) co_return error_code();
      }
      if (r.ec) co_return r.ec;
      if (!r.more) break;
    }
  }
  co_return error_code();
}

// Client to visitor: the answers, through the gate, which ends this leg
// once a request was refused and the answers owed before it are out. The
// first answer's coming is the pool's sign that the client serves.
asio::awaitable<error_code> down(conn::ConnPtr proxy, conn::ConnPtr visitor, std::shared_ptr<Client> client,
                                 std::shared_ptr<RequestGate> gate, std::shared_ptr<RelayState> state) {
  if (error_code ec = co_await proxy->WaitReadable()) co_return ec;
  client->pool.Answered(proxy);
  for (;;) {
    if (error_code ec = co_await proxy->WaitReadable()) co_return ec == asio::error::eof ? error_code() : ec;
    conn::CopyBuffer chunk;
    for (;;) {
      conn::IoResult r = co_await proxy->Read(asio::buffer(chunk.data(), conn::CopyBuffer::kSize));
      if (r.n > 0) {
        std::size_t pass = gate->Answer(std::string_view(chunk.data(), r.n));
        conn::IoResult w = co_await visitor->Write(asio::buffer(chunk.data(), pass));
        state->answered += w.n;
        if (w.ec) co_return w.ec;
        if (gate->Refusal() && !gate->Owed()) co_return error_code();
      }
      if (r.ec) co_return r.ec == asio::error::eof ? error_code() : r.ec;
      if (!r.more) break;
    }
  }
}

// A request was refused; the refused one never reached the client. The
// answers owed to a pipelining visitor's earlier requests go out first
// (the answering leg ends after the last of them), then the refusal. Both
// may hold us only so long, also against a visitor that does not read.
asio::awaitable<void> refuse(conn::ConnPtr visitor, conn::ConnPtr proxy, RequestGate& gate, RelayState& state,
                             bool gateEndedFirst, const Settings& settings) {
  {
    Deadline visitorBound(visitor, settings.proxyWaitTimeout);
    Deadline proxyBound(proxy, settings.proxyWaitTimeout);
    if (gateEndedFirst && !gate.Owed()) proxy->Close();
    co_await state.NextEnded();
  }
  if (isAbort(state.down)) {
    visitor->Abort();
    proxy->Abort();
    co_return;
  }
  proxy->Close();
  // The client ended an answer it owed early: whatever came of it is all
  // the visitor gets, and the refusal would only follow a cut message.
  if (gate.Owed()) {
    visitor->Close();
    co_return;
  }
  co_await RespondAndClose(visitor, std::string(*gate.Refusal()), settings.lingerAfterError);
}

// Once the first leg ended. A frame of its own, made only then: the
// relay's, which waits as long as the visitor stays, holds none of this.
asio::awaitable<void> finish(const Settings& settings, conn::ConnPtr visitor, conn::ConnPtr proxy,
                             const std::string& url, RequestGate& gate, RelayState& state, Leg first) {
  if (gate.Refusal()) {
    co_await refuse(visitor, proxy, gate, state, first == Leg::kUp, settings);
    co_return;
  }
  std::optional<std::string> answer;  // holvod's own, once the proxy is done
  if (first == Leg::kDown) {
    // A reset from the client is an answer that failed (the service cut
    // it): the visitor sees the failure too, whether or not any of the
    // answer got here before the reset did.
    if (isAbort(state.down)) {
      visitor->Abort();
      proxy->Abort();
    } else if (state.answered == 0 && !isAbort(state.up)) {
      visitor->Info("The proxy connection for %s ended without an answer", url);
      answer = UnavailableResponse(url);
      proxy->Close();
    } else {
      visitor->Close();
      proxy->Close();
    }
  } else if (isAbort(state.up)) {
    visitor->Abort();
    proxy->Abort();
  } else {
    visitor->Close();
    proxy->Close();
  }

  if (!answer) {
    co_await state.NextEnded();
    co_return;
  }
  // The visitor's side is still being read (and its bytes go nowhere now):
  // it ends when the visitor is closed after the page.
  co_await visitor->Write(asio::buffer(*answer));
  Deadline linger(visitor, settings.lingerAfterError);
  co_await state.NextEnded();
  visitor->Close();
}

}  // namespace

asio::awaitable<void> RelayHttp(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                conn::ConnPtr proxy, Route route, std::shared_ptr<RequestGate> gate) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(ex);
  auto report = [state](Leg leg) {
    return [state, leg](std::exception_ptr crash, error_code ec) {
      (leg == Leg::kUp ? state->up : state->down) = ec;
      state->Ended(leg);
      if (crash) std::rethrow_exception(crash);
    };
  };
  asio::co_spawn(ex, up(visitor, proxy, gate), report(Leg::kUp));
  asio::co_spawn(ex, down(proxy, visitor, route.client, gate, state), report(Leg::kDown));
  Leg first = co_await state->NextEnded();
  co_await finish(ctx->settings, std::move(visitor), std::move(proxy), route.url, *gate, *state, first);
}

}  // namespace holvo::server
