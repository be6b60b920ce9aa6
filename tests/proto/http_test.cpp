/*
 * Runs scripted exchanges between a visitor and a local service through a connection wrapped by
 * Http, and checks that the bytes pass unchanged while the capture publishes what it saw.
 * RunScript plays both ends over in-memory connections, gathers the published snapshots and
 * returns them with the received bytes and the meter counts. Pair then matches the request and
 * response snapshots of one transaction, and the parameterised test compares the result with its
 * Case. Shutdown order matters throughout: the wrapped connection must be released before the
 * snapshots can be taken as complete. Separate tests cover the Tcp pass-through, a replay without
 * a join and a fault inside the capture.
 */
#include "proto/http.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "conn/join.h"
#include "log/logger.h"
#include "support/mem_conn.h"
#include "support/run_async.h"
#include "util/runtime.h"

namespace holvo::proto {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Runs a coroutine on the program's io threads and hands back its result.
template <class T>
T RunBounded(std::function<asio::awaitable<T>()> body) {
  util::StartIoThreads(2);
  // The coroutine lambdas passed in keep their captures inside the function object. As a
  // parameter, body lives until the result is back, so those captures stay valid across every
  // suspension.
  return test::RunOn(util::Executor(), body());
}

// The readers hold the tee until they end: its release is their end.
asio::awaitable<void> awaitGone(std::weak_ptr<conn::Conn> tee) {
  // This can succeed only if the caller has dropped its own shared pointers to the tee first. The
  // check below is an EXPECT because ASSERT uses a plain return, which a coroutine may not
  // contain.
  bool ended = co_await test::Eventually([tee] { return tee.expired(); });
  EXPECT_TRUE(ended) << "the capture's readers never ended";
}

// Reads until got holds n bytes in total, counting what it held on entry, and may overshoot by
// what the last read brought. Returns "" on reaching n, or the error text if the connection ended
// first. With n = SIZE_MAX it reads until an error.
asio::awaitable<std::string> readAtLeast(conn::Conn& c, std::string& got, std::size_t n) {
  std::vector<char> buf(64 * 1024);
  while (got.size() < n) {
    auto r = co_await c.Read(asio::buffer(buf));
    // Appended before the error is looked at, so bytes that arrive together with an end of stream
    // are not lost.
    got.append(buf.data(), r.n);
    if (r.ec) co_return r.ec.message();
  }
  co_return "";
}

// One connection's traffic: the visitor writes each request chunk and then
// waits for the replies so far; the local service answers each reply once
// it has received `after` bytes.
struct Step {
  std::string send;
  std::size_t expectTotal = 0;  // reply bytes the visitor has by then
};
struct Reply {
  // Counted from the start of the connection, not from the previous reply: a second reply waits
  // for the sizes of both requests added together.
  std::size_t after = 0;
  std::string bytes;
};
struct Script {
  std::vector<Step> visitor;
  std::vector<Reply> service;
  bool serviceCloses = false;  // the service hangs up after its replies
};

struct Outcome {
  std::vector<HttpTxnPtr> pubs;
  std::string serviceGot, visitorGot;
  std::int64_t requests = 0, timed = 0;
};

const std::string kContext = "ctx-1";

// The program's Http lives as long as the process, and so does its hub's
// task: tests keep theirs too.
std::shared_ptr<Http> KeptHttp() {
  // The vector holds a reference to each Http until the process ends, and the mutex guards its
  // growth. Each call makes a fresh instance, so a preparer set by one test does not reach
  // another.
  static std::mutex mu;
  static std::vector<std::shared_ptr<Http>> kept;
  std::lock_guard lock(mu);
  return kept.emplace_back(NewHttp());
}

// What the preparer of these tests makes of a snapshot: a text that names
// it, checked against the snapshot it arrives on.
std::string Describe(const HttpTxn& t) {
  // The two snapshots of a transaction get different texts, such as "GET /a b" and "GET /a b ->
  // 204 No Content", so a text carried over from the first to the second would be noticed.
  std::string text = t.Req->Method + " " + t.Req->URL.Path;
  return t.Resp ? text + " -> " + t.Resp->Status : text;
}
std::string PreparedText(const HttpTxnPtr& t) {
  // The cast from void is unchecked and holds because RunScript's preparer returns a shared
  // std::string.
  auto text = std::static_pointer_cast<std::string>(t->Prepared);
  return text ? *text : "(nothing prepared)";
}

Outcome RunScript(const Script& s) {
  auto http = KeptHttp();
  http->SetPreparer([](const HttpTxn& t) { return std::make_shared<std::string>(Describe(t)); });
  return RunBounded<Outcome>([&s, http]() -> asio::awaitable<Outcome> {
    auto ex = asio::make_strand(util::Executor());
    auto out = std::make_shared<Outcome>();
    // An empty transaction used as an end mark and recognised by its address, so no real snapshot
    // can be mistaken for it.
    HttpTxnPtr sentinel = std::make_shared<HttpTxn>();
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto collected = std::make_shared<Done>(ex, 1);
    // Registered before any connection exists, so that the first snapshot cannot be published
    // ahead of the listener.
    auto listener = co_await http->Txns->Reg();
    asio::co_spawn(ex, [=]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, batch] = co_await listener->async_receive(asio::as_tuple(use_awaitable));
        // Looking at the front is enough because the sentinel is sent in a batch of its own.
        // Leaving the loop here also keeps it out of pubs.
        if (ec || batch->front() == sentinel) break;
        out->pubs.insert(out->pubs.end(), batch->begin(), batch->end());
      }
      co_await collected->async_send({}, use_awaitable);
    }, asio::detached);

    // Bytes travel visitor <-> serverLeg <-> wrapped local <-> service, with the join carrying
    // them across the middle.
    auto [visitor, serverLeg] = test::NewMemConnPair(ex);
    auto [local, service] = test::NewMemConnPair(ex);
    std::weak_ptr<conn::Conn> tee;
    // Room for one entry lets the completion handler's try_send succeed even if the join ends
    // before anyone is waiting.
    auto joined = std::make_shared<Done>(ex, 1);
    {
      // The block limits the life of this shared pointer. Kept any longer, it would hold the tee
      // alive and awaitGone would report readers that never ended.
      auto wrapped = http->WrapConn(local, kContext);
      tee = wrapped;
      asio::co_spawn(ex, conn::Join(wrapped, serverLeg), [joined](std::exception_ptr, auto) {
        joined->try_send(boost::system::error_code{});
      });
    }
    local.reset();
    serverLeg.reset();

    asio::co_spawn(ex, [=, &s]() -> asio::awaitable<void> {
      for (const auto& r : s.service) {
        co_await readAtLeast(*service, out->serviceGot, r.after);
        // An empty reply only waits for its bytes, which lets a script have the service read a
        // request and hang up without answering.
        if (!r.bytes.empty()) co_await service->Write(asio::buffer(r.bytes));
      }
      if (s.serviceCloses) service->Close();
      std::string rest;
      co_await readAtLeast(*service, rest, SIZE_MAX);  // take the rest until the join closes it
      out->serviceGot += rest;
    }, asio::detached);

    for (const auto& step : s.visitor) {
      co_await visitor->Write(asio::buffer(step.send));
      // The returned error text is ignored: a reply that falls short shows up later, when the
      // received bytes are compared with the script.
      co_await readAtLeast(*visitor, out->visitorGot, step.expectTotal);
    }
    if (s.serviceCloses) co_await readAtLeast(*visitor, out->visitorGot, SIZE_MAX);
    visitor->Close();
    // The order of these steps is needed. The readers may still publish after the join ends, so
    // the sentinel follows only once the tee is gone; sent earlier, it would stop the collector
    // before the last snapshots. Waiting for collected then makes sure pubs is complete before it
    // is moved out.
    co_await joined->async_receive(use_awaitable);
    co_await awaitGone(tee);
    co_await http->Txns->In(std::make_shared<const std::vector<HttpTxnPtr>>(1, sentinel));
    co_await collected->async_receive(use_awaitable);
    http->Txns->Leave(listener);
    out->requests = http->reqMeter->Count();
    out->timed = http->reqTimer->Count();
    co_return std::move(*out);
  });
}

// Every transaction: its request snapshot, then (if answered) its response
// snapshot, sharing Req and UserCtx and carrying the connection's context.
struct Txn {
  HttpTxnPtr first, second;
};
// Groups snapshots by the address of their request, which both snapshots of a transaction share.
// The result follows the order in which requests were first published, and second stays null where
// no response came.
std::vector<Txn> Pair(const Outcome& o) {
  std::vector<Txn> txns;
  std::map<const HttpRequest*, std::size_t> index;
  for (const auto& p : o.pubs) {
    if (!p->Req) {
      ADD_FAILURE() << "published without a request";
      continue;
    }
    // txns.size() is the index the new entry is about to get. For a request already seen,
    // try_emplace changes nothing and it points at the stored index.
    auto [it, fresh] = index.try_emplace(p->Req.get(), txns.size());
    if (fresh) {
      EXPECT_EQ(p->Resp, nullptr) << "request snapshot first";
      EXPECT_EQ(p->Duration, 0);
      EXPECT_FALSE(p->UserCtx->has_value());
      txns.push_back({p, nullptr});
    } else {
      Txn& t = txns[it->second];
      EXPECT_EQ(t.second, nullptr) << "published more than twice";
      EXPECT_NE(p->Resp, nullptr);
      EXPECT_GT(p->Duration, 0);
      // Compares the pointers and not the contents, so both snapshots must share one UserCtx
      // object.
      EXPECT_EQ(p->UserCtx, t.first->UserCtx);
      EXPECT_EQ(p->Start, t.first->Start);
      t.second = p;
    }
    EXPECT_EQ(std::any_cast<std::string>(p->ConnUserCtx), kContext);
    EXPECT_EQ(PreparedText(p), Describe(*p)) << "each snapshot carries what was prepared for it";
  }
  return txns;
}

// extra has to consist of whole lines, each ending in CRLF, because the last "\r\n" here is the
// blank line that closes the head.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: example.com\r\n" + std::string(extra) + "\r\n";
}
const std::string kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Case {
  std::string name;
  Script script;
  std::size_t txns;      // transactions published
  std::size_t answered;  // of which with a response
  std::function<void(const std::vector<Txn>&)> check;
};

// GoogleTest finds this by argument-dependent lookup and shows the name in place of the raw bytes
// of the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HttpCapture : public ::testing::TestWithParam<Case> {};

TEST_P(HttpCapture, ProxiesUnchangedAndPublishesEachTransactionTwice) {
  const Case& c = GetParam();
  log::Capture logs(log::Level::Info);
  Outcome o = RunScript(c.script);

  std::string sent, replied;
  for (const auto& s : c.script.visitor) sent += s.send;
  for (const auto& r : c.script.service) replied += r.bytes;
  EXPECT_EQ(o.serviceGot.size(), sent.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, which are very
  // large for the body over the cap.
  EXPECT_TRUE(o.serviceGot == sent) << "request bytes changed";
  EXPECT_TRUE(o.visitorGot == replied) << "response bytes changed";

  auto txns = Pair(o);
  // Fatal on a mismatch, because the checks below index into txns.
  ASSERT_EQ(txns.size(), c.txns);
  EXPECT_EQ(std::count_if(txns.begin(), txns.end(), [](const Txn& t) { return t.second != nullptr; }),
            static_cast<long>(c.answered));
  EXPECT_EQ(o.requests, static_cast<std::int64_t>(c.txns));
  // Unanswered requests are timed too: ServiceClosesWithoutAnswer expects one transaction and no
  // response, yet a timer count of 1.
  EXPECT_EQ(o.timed, static_cast<std::int64_t>(c.txns));
  if (c.check) c.check(txns);
  if (c.name == "ServiceClosesWithoutAnswer") {
    EXPECT_TRUE(logs.Contains(log::Level::Warning, "Error reading response from server: EOF"));
  }
  EXPECT_EQ(logs.Contains(log::Level::Info, "Upgrading to websocket"), c.name == "WebSocketUpgrade");
}

const std::string kUpgradeResp =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
// Traffic after the upgrade that would parse as HTTP if anything still tried.
const std::string kFramedReq = Get("/after-upgrade");
const std::string kBig(kMaxCapturedBody + 100, 'b');
// Built from kBig, so it must stay below it: constants in one translation unit are initialised in
// the order they are defined.
const std::string kBigPost = "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                             std::to_string(kBig.size()) + "\r\n\r\n" + kBig;
// The length is given explicitly because the data contains zero bytes, at which a plain literal
// would end. It has to match the Content-Length: 12 in gzipResp.
const std::string kGzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x00\xff", 12);

std::vector<Case> Cases() {
  const std::string get = Get("/a%20b?x=1", "pragma: no-cache\r\nx-custom: v\r\n");
  const std::string chunkedPost =
      "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const std::string chunkedResp = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  const std::string gzipResp = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n" + kGzip;
  const std::string head = "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string headResp = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  const std::string upgrade = Get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n");
  // Differs from upgrade only in the capitals of the token. The capture then takes the 101 as an
  // ordinary answer and goes on parsing, so the request sent afterwards counts as a second
  // transaction.
  const std::string notUpgrade = Get("/ws", "Upgrade: WebSocket\r\nConnection: Upgrade\r\n");
  const std::string garbage = "\x16\x03\x01\x02\x00 not http at all\r\n\r\n";
  const std::string continueResp = "HTTP/1.1 100 Continue\r\n\r\n";

  // Each script lists visitor steps, then service replies, both with running totals. In
  // HeadThenGet the visitor's second step waits for headResp.size() + kOk.size() bytes, and the
  // service's second reply for head.size() + Get("/2").size().
  return {
      {"GetAnsweredWith204",
       {{{get, kNoContent.size()}}, {{get.size(), kNoContent}}},
       1, 1,
       [](const std::vector<Txn>& t) {
         const HttpRequest& req = *t[0].first->Req;
         EXPECT_EQ(req.Method, "GET");
         // The request line carries just "/a%20b?x=1", so the scheme and URL host checked here
         // have to be filled in by the capture, the host from the Host field.
         EXPECT_EQ(req.URL.Scheme, "http");
         EXPECT_EQ(req.URL.Host, "example.com");
         EXPECT_EQ(req.URL.Path, "/a b");
         EXPECT_EQ(req.URL.RawQuery, "x=1");
         EXPECT_EQ(req.Host, "example.com");
         EXPECT_FALSE(req.header.contains("Host"));
         EXPECT_EQ(HeaderGet(req.header, "X-Custom"), "v");
         EXPECT_TRUE(req.header.contains("X-Custom")) << "names canonical";
         EXPECT_EQ(req.header.at("Cache-Control"), HeaderValues{"no-cache"});
         EXPECT_EQ(req.BodyBytes, "");
         const HttpResponse& resp = *t[0].second->Resp;
         EXPECT_EQ(resp.Status, "204 No Content");
         EXPECT_EQ(resp.StatusCode, 204);
         EXPECT_EQ(resp.BodyBytes, "");
         EXPECT_EQ(resp.ContentLength, 0);
       }},
      {"ChunkedBothWays",
       {{{chunkedPost, chunkedResp.size()}}, {{chunkedPost.size(), chunkedResp}}},
       1, 1,
       [](const std::vector<Txn>& t) {
         const HttpRequest& req = *t[0].first->Req;
         EXPECT_EQ(req.BodyBytes, "hello world");
         // Chunked bodies declare no length, hence -1, although the chunks of 5 and 6 bytes are
         // joined into the 11 bytes checked above.
         EXPECT_EQ(req.ContentLength, -1);
         EXPECT_EQ(req.TransferEncoding, std::vector<std::string>{"chunked"});
         EXPECT_EQ(t[0].second->Resp->BodyBytes, "abc");
         EXPECT_EQ(t[0].second->Resp->BodyLength, 3);
       }},
      {"GzipBodyKeptCompressed",
       {{{Get("/z"), gzipResp.size()}}, {{Get("/z").size(), gzipResp}}},
       1, 1,
       [](const std::vector<Txn>& t) {
         EXPECT_EQ(t[0].second->Resp->BodyBytes, kGzip);
         EXPECT_EQ(HeaderGet(t[0].second->Resp->header, "Content-Encoding"), "gzip");
       }},
      {"HeadThenGet",
       {{{head, headResp.size()}, {Get("/2"), headResp.size() + kOk.size()}},
        {{head.size(), headResp}, {head.size() + Get("/2").size(), kOk}}},
       2, 2,
       [](const std::vector<Txn>& t) {
         EXPECT_EQ(t[0].second->Resp->BodyBytes, "");
         // The declared 1000 bytes never come. Unless the reader knows this answers a HEAD, it
         // would wait for them and swallow the second response as body.
         EXPECT_EQ(t[0].second->Resp->ContentLength, 1000);
         EXPECT_EQ(t[1].first->Req->URL.Path, "/2");
         EXPECT_EQ(t[1].second->Resp->BodyBytes, "ok");
       }},
      {"PipelinedInOneChunk",
       {{{Get("/1") + Get("/2"), kOk.size() + kNoContent.size()}},
        {{Get("/1").size(), kOk}, {2 * Get("/1").size(), kNoContent}}},
       2, 2,
       [](const std::vector<Txn>& t) {
         // Both requests arrive in one write and still have to be told apart. The script may use 2
         // * Get("/1").size() for the total because the two paths are equally long.
         EXPECT_EQ(t[0].first->Req->URL.Path, "/1");
         EXPECT_EQ(t[0].second->Resp->StatusCode, 200);
         EXPECT_EQ(t[1].first->Req->URL.Path, "/2");
         EXPECT_EQ(t[1].second->Resp->StatusCode, 204);
       }},
      {"InterimContinueSkipped",
       {{{Get("/c"), continueResp.size() + kOk.size()}}, {{Get("/c").size(), continueResp + kOk}}},
       1, 1,
       [](const std::vector<Txn>& t) { EXPECT_EQ(t[0].second->Resp->StatusCode, 200); }},
      {"WebSocketUpgrade",
       {{{upgrade, kUpgradeResp.size()}, {kFramedReq, kUpgradeResp.size() + kOk.size()}},
        {{upgrade.size(), kUpgradeResp}, {upgrade.size() + kFramedReq.size(), kOk}}},
       1, 1,
       [](const std::vector<Txn>& t) { EXPECT_EQ(t[0].second->Resp->StatusCode, 101); }},
      {"CapitalisedWebSocketIsNoUpgrade",
       {{{notUpgrade, kUpgradeResp.size()}, {kFramedReq, kUpgradeResp.size() + kOk.size()}},
        {{notUpgrade.size(), kUpgradeResp}, {notUpgrade.size() + kFramedReq.size(), kOk}}},
       2, 2,
       [](const std::vector<Txn>& t) { EXPECT_EQ(t[1].first->Req->URL.Path, "/after-upgrade"); }},
      {"ServiceClosesWithoutAnswer",
       {{{Get("/gone"), 0}}, {{Get("/gone").size(), ""}}, true},
       1, 0, nullptr},
      {"GarbageKeepsFlowing",
       {{{garbage, 5}, {"more", 10}}, {{garbage.size(), "hello"}, {garbage.size() + 4, "world"}}},
       0, 0, nullptr},
      {"BodyOverTheCap",
       {{{kBigPost, kOk.size()}, {Get("/next"), kOk.size() + kNoContent.size()}},
        {{kBigPost.size(), kOk}, {kBigPost.size() + Get("/next").size(), kNoContent}}},
       2, 2,
       [](const std::vector<Txn>& t) {
         const HttpRequest& req = *t[0].first->Req;
         EXPECT_TRUE(req.BodyTruncated);
         // The full length is counted, 100 more than is kept. The /next transaction shows that the
         // reader passed over the unkept rest and found the next request exactly where it starts.
         EXPECT_EQ(req.BodyLength, static_cast<std::int64_t>(kBig.size()));
         EXPECT_EQ(req.BodyBytes.size(), kMaxCapturedBody);
         EXPECT_EQ(t[0].second->Resp->BodyBytes, "ok");
         EXPECT_FALSE(t[0].second->Resp->BodyTruncated);
         EXPECT_EQ(t[1].first->Req->URL.Path, "/next");
         EXPECT_EQ(t[1].second->Resp->StatusCode, 204);
       }},
  };
}

// The case name becomes part of the test name, so it must be unique and use only characters
// GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Traffic, HttpCapture, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Tcp, ReturnsTheConnectionUnchanged) {
  asio::io_context io;
  auto [a, b] = test::NewMemConnPair(io.get_executor());
  Tcp tcp;
  EXPECT_EQ(tcp.WrapConn(a, kContext), a);
  EXPECT_EQ(tcp.GetName(), "tcp");
  auto http = KeptHttp();
  EXPECT_EQ(http->GetName(), "http");
}

// A replay writes, reads to the end and closes the tee, with no join: the
// capture still publishes both snapshots and its readers end.
TEST(Http, ReadersEndWhenAReplayClosesTheTee) {
  auto http = KeptHttp();
  auto pubs = RunBounded<std::vector<HttpTxnPtr>>([http]() -> asio::awaitable<std::vector<HttpTxnPtr>> {
    auto ex = asio::make_strand(util::Executor());
    auto listener = co_await http->Txns->Reg();
    auto [local, service] = test::NewMemConnPair(ex);
    auto tee = http->WrapConn(local, kContext);
    local.reset();
    std::weak_ptr<conn::Conn> gone = tee;
    const std::string req = Get("/replay");
    co_await tee->Write(asio::buffer(req));
    std::vector<HttpTxnPtr> pubs;
    auto take = [&]() -> asio::awaitable<void> {
      auto batch = co_await listener->async_receive(use_awaitable);
      pubs.insert(pubs.end(), batch->begin(), batch->end());
    };
    // The service has not answered yet, so this batch shows that the request snapshot is published
    // without waiting for a response.
    co_await take();
    std::string got;
    co_await readAtLeast(*service, got, req.size());
    co_await service->Write(asio::buffer(kOk));
    std::string answer;
    // Spawned and not awaited, because a read up to SIZE_MAX ends only on an error, and none comes
    // before the tee is closed below.
    asio::co_spawn(ex, readAtLeast(*tee, answer, SIZE_MAX), asio::detached);
    co_await take();
    tee->Close();
    // This function's own reference has to go before awaitGone, which otherwise could never see
    // the tee expire.
    tee.reset();
    co_await awaitGone(gone);
    http->Txns->Leave(listener);
    co_return pubs;
  });
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0]->Resp, nullptr);
  ASSERT_NE(pubs[1]->Resp, nullptr);
  EXPECT_EQ(pubs[1]->Resp->BodyBytes, "ok");
}

// A fault in the capture, of whatever type, is logged on the connection and
// stops only the capture: the exchange goes on unharmed.
TEST(Http, AFaultOfAnyTypeStopsOnlyTheCapture) {
  auto http = KeptHttp();
  // An int is not a std::exception, so a handler for that type alone would miss it. It is thrown
  // while the request snapshot is prepared, before the service has replied.
  http->SetPreparer([](const HttpTxn&) -> std::shared_ptr<void> { throw 42; });
  log::Capture logged(log::Level::Error);
  auto answer = RunBounded<std::string>([http]() -> asio::awaitable<std::string> {
    auto ex = asio::make_strand(util::Executor());
    auto [local, service] = test::NewMemConnPair(ex);
    auto tee = http->WrapConn(local, kContext);
    local.reset();
    const std::string req = Get("/faulty");
    co_await tee->Write(asio::buffer(req));
    std::string got;
    co_await readAtLeast(*service, got, req.size());
    co_await service->Write(asio::buffer(kOk));
    std::string answer;
    co_await readAtLeast(*tee, answer, kOk.size());
    tee->Close();
    co_return answer;
  });
  EXPECT_EQ(answer, kOk);
  EXPECT_TRUE(logged.Contains("HTTP capture stopped: unknown fault"));
}

}  // namespace
}  // namespace holvo::proto
