#include "conn/join.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "conn/copy_buffer.h"
#include "conn/tee.h"

namespace holvo::conn {

namespace asio = boost::asio;

namespace {

// What the two directions share with Join; held by all three, so that a
// Join that is given up on leaves nothing dangling. A spawned direction
// reports its end on the join's executor, where the count and the timer
// that wakes the join are touched: a timer held for its wake-up weighs
// less, while a visitor idles, than a channel and its queue.
struct JoinState {
  explicit JoinState(const asio::any_io_executor& joinExecutor)
      : wake(joinExecutor, asio::steady_timer::time_point::max()) {}
  std::int64_t fromC2 = 0, fromC = 0;  // each written by its own direction only
  int spawnedEnded = 0;
  asio::steady_timer wake;  // on the join's executor

  asio::any_io_executor joinExecutor() { return wake.get_executor(); }
  void reportEnd(const std::shared_ptr<JoinState>& self) {
    asio::dispatch(joinExecutor(), [self] {
      ++self->spawnedEnded;
      self->wake.cancel();
    });
  }
  asio::awaitable<void> awaitEnds(int spawned) {
    while (spawnedEnded < spawned) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

using Count = std::int64_t JoinState::*;

// Whether a direction's failure is a peer's abort, to be carried on. A
// direction that fails because the join itself closed its legs (the other
// direction ended first) carries nothing.
bool isAbort(const boost::system::error_code& ec) {
  return ec && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor;
}

// Returns whether the direction ended in an abort.
asio::awaitable<bool> pipeOneWay(ConnPtr from, ConnPtr to, std::shared_ptr<JoinState> state, Count count) {
  IoResult r;
  if (auto* tee = dynamic_cast<Tee*>(to.get())) {
    r = co_await tee->ReadFrom(*from);
  } else {
    r = co_await Copy(*from, *to);
  }
  std::int64_t n = (*state).*count = static_cast<std::int64_t>(r.n);
  if (r.ec) {
    from->Warn("Copied %d bytes to %s before failing with error %v", n, to->Id(), r.ec.message());
  } else {
    from->Debug("Copied %d bytes to %s", n, to->Id());
  }
  co_return isAbort(r.ec);
}

// Ends both legs once a direction has ended, which ends the other
// direction too: there is no half-close.
void endBoth(Conn& from, Conn& to, bool aborted) {
  if (aborted) {
    from.Abort();
    to.Abort();
  } else {
    from.Close();
    to.Close();
  }
}

// Starts one direction on the executor that both legs share. When it ends
// it reports done first and then closes (or aborts) both connections.
void startCopy(asio::any_io_executor ex, ConnPtr from, ConnPtr to, std::shared_ptr<JoinState> state, Count count) {
  asio::co_spawn(ex, pipeOneWay(from, to, state, count),
                 [from, to, state](std::exception_ptr crash, bool aborted) {
                   state->reportEnd(state);
                   endBoth(*from, *to, aborted);
                   if (crash) std::rethrow_exception(crash);
                 });
}

}  // namespace

asio::awaitable<IoResult> Copy(Conn& from, Conn& to) {
  IoResult total;
  for (;;) {
    boost::system::error_code ready = co_await from.WaitReadable();
    if (ready) {
      if (ready != asio::error::eof) total.ec = ready;
      co_return total;
    }
    CopyBuffer chunk;
    for (;;) {
      IoResult r = co_await from.Read(asio::buffer(chunk.data(), CopyBuffer::kSize));
      if (r.n > 0) {
        IoResult w = co_await to.Write(asio::buffer(chunk.data(), r.n));
        total.n += w.n;
        if (w.ec) {
          total.ec = w.ec;
          co_return total;
        }
      }
      if (r.ec) {
        if (r.ec != asio::error::eof) total.ec = r.ec;
        co_return total;
      }
      if (!r.more) break;  // the buffer goes back before the wait
    }
  }
}

namespace {

// Starts the directions that need a task of their own: the first always,
// the second too unless the join runs on the legs' executor, where its
// own task carries it. Returns whether it does. Not a task itself, so the
// executors it compares are not kept in the join's frame.
bool startDirections(const ConnPtr& c, const ConnPtr& c2, const std::shared_ptr<JoinState>& state) {
  asio::any_io_executor ex = c->GetExecutor();
  startCopy(ex, c2, c, state, &JoinState::fromC2);
  if (state->joinExecutor() == ex) return true;
  startCopy(ex, c, c2, state, &JoinState::fromC);
  return false;
}

}  // namespace

asio::awaitable<std::pair<std::int64_t, std::int64_t>> Join(ConnPtr c, ConnPtr c2) {
  auto state = std::make_shared<JoinState>(co_await asio::this_coro::executor);
  bool secondHere = startDirections(c, c2, state);
  c->Info("Joined with connection %s", c2->Id());
  if (secondHere) {
    bool aborted = co_await pipeOneWay(c, c2, state, &JoinState::fromC);
    endBoth(*c, *c2, aborted);
  }
  co_await state->awaitEnds(secondHere ? 1 : 2);
  co_return std::pair{state->fromC2, state->fromC};
}

}  // namespace holvo::conn
