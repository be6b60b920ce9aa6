#include "proto/http_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/pipe.h"
#include "support/run_async.h"
#include "util/runtime.h"

namespace holvo::proto {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

std::string post(std::size_t length) {
  return "POST /up HTTP/1.1\r\nHost: h.test\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct Kept {
  std::size_t kept = 0;
  std::int64_t length = 0;
  bool truncated = false;
  bool operator==(const Kept&) const = default;
};

void PrintTo(const Kept& k, std::ostream* os) {
  *os << "{kept " << k.kept << " of " << k.length << (k.truncated ? ", cut}" : "}");
}

Kept keptOf(const RequestRead& r) {
  EXPECT_TRUE(r.req) << r.headErr.Message();
  EXPECT_FALSE(r.bodyErr) << r.bodyErr.Message();
  if (!r.req) return {};
  return {r.req->BodyBytes.size(), r.req->BodyLength, r.req->BodyTruncated};
}

struct Outcome {
  Kept a, b;
  std::size_t left = 0;  // of the budget once both are done
};

using Result = asio::experimental::concurrent_channel<void(boost::system::error_code, RequestRead)>;

// Bodies of all connections share one budget: a body read while another
// holds most of it is kept only as far as the rest goes and marked cut (it
// still streams through whole); a body handed over gives its share back.
TEST(CopyReader, BodiesShareOneCaptureBudget) {
  util::StartIoThreads(2);
  CaptureBudget budget(1000);
  auto ex = asio::make_strand(util::Executor());
  auto body = [&budget, ex]() -> asio::awaitable<Outcome> {
    auto pipeA = conn::Pipe::New(ex), pipeB = conn::Pipe::New(ex);
    auto readerA = std::make_shared<CopyReader>(pipeA, budget);
    auto resultA = std::make_shared<Result>(ex, 1);
    asio::co_spawn(ex, readerA->ReadRequest(), [readerA, resultA](std::exception_ptr, RequestRead r) {
      resultA->try_send(boost::system::error_code{}, std::move(r));
    });

    // A's head and 601 bytes of its body: the second write returns only
    // once A has taken (and kept) what the first one brought.
    co_await pipeA->Write(asio::buffer(post(800) + std::string(600, 'a')));
    co_await pipeA->Write(asio::buffer(std::string(1, 'a')));

    CopyReader readerB(pipeB, budget);
    auto writeB = [pipeB]() -> asio::awaitable<void> {
      const std::string b = post(800) + std::string(800, 'b');
      co_await pipeB->Write(asio::buffer(b));
      pipeB->CloseWrite();
    };
    asio::co_spawn(ex, writeB(), asio::detached);
    Outcome out;
    out.b = keptOf(co_await readerB.ReadRequest());

    co_await pipeA->Write(asio::buffer(std::string(199, 'a')));
    auto [ec, a] = co_await resultA->async_receive(asio::as_tuple(use_awaitable));
    out.a = keptOf(a);
    out.left = budget.Available();
    co_return out;
  };
  Outcome o = test::RunOn(ex, body());
  EXPECT_EQ(o.b, (Kept{399, 800, true})) << "B had what A left of the budget";
  EXPECT_EQ(o.a, (Kept{800, 800, false})) << "B gave its share back before A's body went on";
  EXPECT_EQ(o.left, 1000u);
}

}  // namespace
}  // namespace holvo::proto
