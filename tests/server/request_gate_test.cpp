#include "server/request_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <algorithm>
#include <memory>

#include "server/head_parser.h"
#include "server/secret.h"
#include "util/format.h"

namespace holvo::server {
namespace {

GateRules rules(std::string authDigest = {}) {
  GateRules r;
  r.url = "http://demo.localhost:8080";
  r.protocol = "http";
  r.authDigest = std::move(authDigest);
  r.ports = PublicPorts{"localhost", 8080, 8443};
  r.maxHead = 1024;
  return r;
}

const std::string kHost = "Host: demo.localhost:8080\r\n";
const std::string kAuth = "Authorization: Basic dXNlcjpwYXNz\r\n";  // user:pass

std::string get(const std::string& path, const std::string& headers = kHost) {
  return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

struct Outcome {
  std::string passed;
  std::string refusal;  // its status line, or empty
};

// Feeds the input in pieces of `piece` bytes.
Outcome feed(RequestGate& gate, const std::string& input, std::size_t piece) {
  Outcome out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    out.passed += gate.Feed(std::string_view(input).substr(at, piece));
  }
  if (gate.Refusal()) out.refusal = gate.Refusal()->substr(0, gate.Refusal()->find("\r\n"));
  return out;
}

// The same, with the first head parsed ahead as the front parses it and
// handed over with the first piece after it.
Outcome feedParsed(RequestGate& gate, const std::string& input, std::size_t piece) {
  std::size_t headLength = input.find("\r\n\r\n") + 4;
  auto head = std::make_unique<HeadParser>();
  head->header_limit(1024);
  head->body_limit(boost::none);
  boost::beast::error_code ec;
  head->put(boost::asio::buffer(input.data(), headLength), ec);
  EXPECT_FALSE(ec) << ec.message();
  std::size_t first = std::min(input.size(), headLength + piece);
  Outcome out;
  out.passed += gate.FeedParsed(std::move(head), headLength, std::string_view(input).substr(0, first));
  for (std::size_t at = first; at < input.size(); at += piece) {
    out.passed += gate.Feed(std::string_view(input).substr(at, piece));
  }
  if (gate.Refusal()) out.refusal = gate.Refusal()->substr(0, gate.Refusal()->find("\r\n"));
  return out;
}

// Every request on a connection is checked; bodies pass whole and are
// never taken for requests, however the bytes are cut, and whether the
// first head came parsed from the front or not.
TEST(RequestGateTest, ChecksEveryRequestAndFramesBodies) {
  const std::string fakeRequest = get("/smuggled", "Host: other.localhost:8080\r\n");
  const std::string chunked = "POST /c HTTP/1.1\r\n" + kHost + kAuth +
                              "Transfer-Encoding: chunked\r\n\r\n" + util::Sprintf("%x", fakeRequest.size()) +
                              ";ext=1\r\n" + fakeRequest + "\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string sized = "POST /s HTTP/1.1\r\n" + kHost + kAuth +
                            util::Sprintf("Content-Length: %d\r\n\r\n", fakeRequest.size()) + fakeRequest;
  struct Case {
    const char* what;
    std::string digest;
    std::string input;
    std::string passed;   // what goes on to the client
    std::string refusal;  // empty: none
  };
  const std::string a = get("/a", kHost + kAuth), b = get("/b", kHost + kAuth);
  const std::vector<Case> cases = {
      {"open tunnel, keep-alive requests", "", get("/a") + get("/b"), get("/a") + get("/b"), ""},
      {"credentials on every request", Digest("user:pass"), a + b, a + b, ""},
      {"second request without credentials", Digest("user:pass"), a + get("/b"), a, "HTTP/1.1 401 Unauthorized"},
      {"second request for another host", "", get("/a") + get("/b", "Host: other.localhost:8080\r\n"), get("/a"),
       "HTTP/1.1 421 Misdirected Request"},
      {"second request without Host", "", get("/a") + get("/b", ""), get("/a"), "HTTP/1.1 400 Bad Request"},
      {"bare line feeds", "", get("/a") + "GET /b HTTP/1.1\nHost: demo.localhost:8080\n\n", get("/a"),
       "HTTP/1.1 400 Bad Request"},
      {"a head that never ends", "", get("/a") + "GET /b HTTP/1.1\r\nX: " + std::string(2000, 'x'), get("/a"),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Too large whether its end comes in the same read or a later one.
      {"a whole head over the limit", "", get("/a") + get("/b", kHost + "X: " + std::string(2000, 'x') + "\r\n"),
       get("/a"), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"sized body holding a request", Digest("user:pass"), sized + b, sized + b, ""},
      {"chunked body holding a request", Digest("user:pass"), chunked + b, chunked + b, ""},
      {"bad chunk framing", "", "POST /c HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "POST /c HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"after an upgrade the bytes are opaque", "",
       "GET /ws HTTP/1.1\r\n" + kHost + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "GET /ws HTTP/1.1\r\n" + kHost + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       ""},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
      for (auto how : {feed, feedParsed}) {
        SCOPED_TRACE(::testing::Message() << c.what << ", pieces of " << piece
                                          << (how == feedParsed ? ", first head parsed" : ""));
        RequestGate gate(rules(c.digest));
        Outcome out = how(gate, c.input, piece);
        EXPECT_EQ(out.passed, c.passed);
        EXPECT_EQ(out.refusal, c.refusal);
      }
    }
  }
}

// Once a later request is refused, the answers owed to the requests
// before it still go on, and nothing after them; however the answer
// bytes are cut, and whatever framing the answers use.
TEST(RequestGateTest, AnswersOwedBeforeARefusalGoOnAndNothingAfter) {
  const std::string refused = get("/x", "Host: other.localhost:8080\r\n");
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const std::string headAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string extra = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* what;
    std::string requests;  // all of them; the last is refused
    std::string answers;   // what the client sends back
    std::size_t owed;      // bytes of the answers that go on
  };
  const std::string head = "HEAD /h HTTP/1.1\r\n" + kHost + "\r\n";
  const std::vector<Case> cases = {
      {"one sized answer", get("/a") + refused, sized + extra, sized.size()},
      {"two answers, the second chunked", get("/a") + get("/b") + refused, sized + chunked + extra,
       sized.size() + chunked.size()},
      {"an answer to HEAD has no body", head + get("/b") + refused, headAnswer + sized + extra,
       headAnswer.size() + sized.size()},
      {"an interim answer comes first", get("/a") + refused, interim + sized + extra, interim.size() + sized.size()},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.answers.size()}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", pieces of " << piece);
      RequestGate gate(rules());
      feed(gate, c.requests, c.requests.size());
      ASSERT_TRUE(gate.Refusal());
      std::string passed;
      for (std::size_t at = 0; at < c.answers.size() && gate.Owed(); at += piece) {
        std::string_view bytes = std::string_view(c.answers).substr(at, piece);
        passed += bytes.substr(0, gate.Answer(bytes));
      }
      EXPECT_EQ(passed, c.answers.substr(0, c.owed));
      EXPECT_FALSE(gate.Owed());
    }
  }
}

// Answers that cannot be followed pass on as they came, and then nothing
// is owed: a refusal goes out at once.
TEST(RequestGateTest, AnswersThatCannotBeFollowedPassUnframed) {
  const std::string unasked = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n";
  const std::string garbage = "not an answer\r\n\r\n";
  for (const std::string& answers : {unasked, garbage}) {
    SCOPED_TRACE(answers);
    RequestGate gate(rules());
    if (answers == garbage) feed(gate, get("/a"), 100);
    EXPECT_EQ(gate.Answer(answers), answers.size());
    feed(gate, get("/b") + get("/x", "Host: other.localhost:8080\r\n"), 100);
    ASSERT_TRUE(gate.Refusal());
    EXPECT_FALSE(gate.Owed());
  }
}

}  // namespace
}  // namespace holvo::server
