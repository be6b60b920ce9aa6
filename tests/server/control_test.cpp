/*
 * Starts a server inside the test and speaks the control protocol to its tunnel port, checking
 * authentication, tunnel requests, limits, timeouts and the closing of connections that break the
 * rules. The test bodies are coroutines driven by test::RunAsync, and the server runs on the same
 * executor. Tests about the first messages dial the port and exchange them by hand; tests about a
 * running session use TestClient, whose Connect has the AuthResp already. Limits and timeouts go
 * into Settings before the server starts, with values small enough to be reached in a few steps.
 */
#include "server/control.h"

#include <gtest/gtest.h>

#include "msg/frame.h"
#include "server/server_fixture.h"

namespace holvo::server {
namespace {

using namespace testing;

// One frame with the given body, as a client that builds its own JSON
// would send it.
asio::awaitable<void> writeFrame(conn::Conn& c, std::string_view body) {
  std::string wire;
  // The length goes first, as eight bytes with the lowest one in front: a body of 300 bytes
  // (0x12C) starts with 2C 01 and six zeros. The widening to 64 bits comes before the shift, which
  // reaches 56 and would be undefined on a narrower type.
  for (int i = 0; i < 8; ++i) wire.push_back(static_cast<char>(static_cast<std::uint64_t>(body.size()) >> (8 * i)));
  wire += body;
  // asio::buffer only points into wire, so the write has to finish before wire goes out of scope.
  co_await c.Write(asio::buffer(wire));
}

TEST(ControlTest, Authentication) {
  struct Case {
    const char* what;
    std::vector<std::string> tokens;
    std::string version, token;
    std::string error;  // a part of the AuthResp's Error; empty: accepted
  };
  // Without configured tokens the server takes any token. With some, the whole token has to match,
  // so "alph" fails against "alpha". The protocol version is judged apart from the tokens: "1" is
  // refused even by an open server.
  const std::vector<Case> cases = {
      {"open server", {}, "2", "anything", ""},
      {"accepted token", {"alpha", "beta"}, "2", "beta", ""},
      {"refused token", {"alpha", "beta"}, "2", "gamma", "auth token was not accepted"},
      {"prefix of a token", {"alpha"}, "2", "alph", "auth token was not accepted"},
      {"no token", {"alpha"}, "2", "", "auth token was not accepted"},
      {"old protocol", {}, "1", "", "Incompatible protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda captures c by reference, which relies on RunAsync finishing the coroutine before
    // it returns.
    test::RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestServer server = TestServer::Start(ex, QuietSettings(), c.tokens);
      conn::ConnPtr ctl = co_await server.DialTunnelPort();
      msg::Auth auth(c.version, "3.0", c.token, "", "linux", "amd64", "");
      co_await msg::WriteMsg(*ctl, auth);
      msg::AuthResp resp;
      // ReadMsgInto returns an error, so false means that a message was read. A refused client
      // gets its AuthResp too, and only then is the connection closed.
      EXPECT_FALSE(co_await msg::ReadMsgInto(*ctl, resp));
      EXPECT_EQ(resp.Version, "2");
      EXPECT_EQ(resp.MmVersion, "3.0");
      if (c.error.empty()) {
        EXPECT_EQ(resp.Error, "");
        EXPECT_EQ(resp.ClientId.size(), 32u) << resp.ClientId;
      } else {
        EXPECT_NE(resp.Error.find(c.error), std::string::npos) << resp.Error;
        EXPECT_EQ(resp.ClientId, "");
        EXPECT_TRUE(co_await ClosedByPeer(*ctl));
      }
    });
  }
}

// An id is bound to the token it was issued under. Offering it with the same token gives it back,
// while offering it with another accepted token still authenticates but yields a different id.
TEST(ControlTest, ReturningClientKeepsItsIdOnlyWithItsToken) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex, QuietSettings(), {"alpha", "beta"});
    auto first = co_await TestClient::Connect(server, "alpha");
    std::string id = first->authResp.ClientId;
    first->Close();

    auto again = co_await TestClient::Connect(server, "alpha", id);
    EXPECT_EQ(again->authResp.ClientId, id);
    auto other = co_await TestClient::Connect(server, "beta", id);
    EXPECT_NE(other->authResp.ClientId, id);
    // Has the length of a real id but was not issued by this server, which must choose its own
    // instead of adopting it.
    auto unknown = co_await TestClient::Connect(server, "alpha", "0123456789abcdef0123456789abcdef");
    EXPECT_NE(unknown->authResp.ClientId, "0123456789abcdef0123456789abcdef");
    EXPECT_NE(unknown->authResp.ClientId, id);
  });
}

TEST(ControlTest, OneNewTunnelPerProtocolWithTheRequestId) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex);
    auto client = co_await TestClient::Connect(server);

    msg::ReqTunnel web("web", "req1", "http+https", "", "Demo", "", 0);
    auto answers = co_await client->Request(web, 2);
    // CO_ASSERT_TRUE stands in for ASSERT_TRUE, whose plain return is not allowed in a coroutine.
    // It has to stop the test here because the answers are indexed later on.
    CO_ASSERT_TRUE(answers.size() == 2);
    // Collected by protocol, so the test does not depend on which of the two answers comes first.
    // A missing protocol reads as an empty URL below and fails the comparison.
    std::map<std::string, std::string> urls;
    for (const auto& a : answers) {
      EXPECT_EQ(a.ReqId, "req1");
      EXPECT_EQ(a.Error, "");
      urls[a.Protocol] = a.Url;
    }
    EXPECT_EQ(urls["http"], util::Sprintf("http://demo.localhost:%d", server.HttpPort()));
    EXPECT_EQ(urls["https"], util::Sprintf("https://demo.localhost:%d", server.HttpsPort()));

    // With neither hostname nor subdomain the server picks the name, so only the two ends of the
    // URL can be checked.
    msg::ReqTunnel random("web2", "req2", "http", "", "", "", 0);
    answers = co_await client->Request(random, 1);
    CO_ASSERT_TRUE(answers.size() == 1);
    EXPECT_TRUE(answers[0].Url.starts_with("http://")) << answers[0].Url;
    EXPECT_TRUE(answers[0].Url.ends_with(util::Sprintf(".localhost:%d", server.HttpPort())))
        << answers[0].Url;

    msg::ReqTunnel custom("site", "req3", "http", "www.Example.com", "", "", 0);
    answers = co_await client->Request(custom, 1);
    CO_ASSERT_TRUE(answers.size() == 1);
    EXPECT_EQ(answers[0].Url, util::Sprintf("http://www.example.com:%d", server.HttpPort()));

    // Port 0 leaves the choice to the server, and the URL must then carry the port actually bound
    // instead of the 0 that was asked for.
    msg::ReqTunnel tcp("ssh", "req4", "tcp", "", "", "", 0);
    answers = co_await client->Request(tcp, 1);
    CO_ASSERT_TRUE(answers.size() == 1);
    EXPECT_EQ(answers[0].Protocol, "tcp");
    EXPECT_TRUE(answers[0].Url.starts_with("tcp://localhost:")) << answers[0].Url;
    EXPECT_NE(answers[0].Url, "tcp://localhost:0");

    // An unknown protocol still gets one answer under its ReqId, so the client can tell which
    // request failed.
    msg::ReqTunnel odd("x", "req5", "gopher", "", "", "", 0);
    answers = co_await client->Request(odd, 1);
    CO_ASSERT_TRUE(answers.size() == 1);
    EXPECT_EQ(answers[0].ReqId, "req5");
    EXPECT_EQ(answers[0].Url, "");
    EXPECT_NE(answers[0].Error.find("Unsupported protocol"), std::string::npos) << answers[0].Error;
  });
}

TEST(ControlTest, RefusedTunnels) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex);
    // Two sessions are needed: a name clashes only when another client holds it, as the last
    // request of this test shows.
    auto owner = co_await TestClient::Connect(server);
    auto other = co_await TestClient::Connect(server);

    msg::ReqTunnel demo("web", "a", "http", "", "demo", "", 0);
    auto held = co_await owner->Request(demo, 1);
    CO_ASSERT_TRUE(held.size() == 1 && held[0].Error.empty());
    msg::ReqTunnel tcp("ssh", "b", "tcp", "", "", "", 0);
    auto port = co_await owner->Request(tcp, 1);
    CO_ASSERT_TRUE(port.size() == 1 && port[0].Error.empty());
    auto portNumber = static_cast<std::uint16_t>(std::stoi(port[0].Url.substr(port[0].Url.rfind(':') + 1)));

    // A port that something else on the host holds.
    asio::ip::tcp::acceptor squatter(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Binding to port 0 let the system pick a free port. The acceptor lives until the coroutine
    // ends, so the port stays taken while the cases run.
    auto squatted = squatter.local_endpoint().port();

    struct Case {
      msg::ReqTunnel req;
      std::string error;
    };
    // The first row asks for https although the owner holds demo for http: a name is taken for
    // both protocols, whatever its case. The second spells the same name as a full hostname, since
    // the server's domain is localhost. Among the server's own names, a trailing dot and the short
    // address form 127.1 must be recognised as well.
    const std::vector<Case> cases = {
        {msg::ReqTunnel("web", "c", "https", "", "DEMO", "", 0), "is already registered"},
        {msg::ReqTunnel("web", "d", "http", "demo.localhost", "", "", 0), "is already registered"},
        {msg::ReqTunnel("ssh", "e", "tcp", "", "", "", portNumber), "is already registered"},
        {msg::ReqTunnel("ssh", "f", "tcp", "", "", "", squatted), "is not available"},
        {msg::ReqTunnel("web", "g", "http", "", "no_underscores", "", 0), "Invalid subdomain"},
        {msg::ReqTunnel("web", "h", "http", "bad..name", "", "", 0), "Invalid hostname"},
        // The server's own names.
        {msg::ReqTunnel("web", "j", "http", "LOCALHOST.", "", "", 0), "belongs to this server"},
        {msg::ReqTunnel("web", "k", "http", "127.0.0.1", "", "", 0), "belongs to this server"},
        {msg::ReqTunnel("web", "l", "http", "127.1", "", "", 0), "belongs to this server"},
    };
    // The rows share one session, so a refusal must also leave that session usable for the next
    // request.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.req.ReqId);
      auto answers = co_await other->Request(c.req, 1);
      CO_ASSERT_TRUE(answers.size() == 1);
      EXPECT_EQ(answers[0].ReqId, c.req.ReqId);
      EXPECT_EQ(answers[0].Url, "");
      EXPECT_NE(answers[0].Error.find(c.error), std::string::npos) << answers[0].Error;
    }

    // Its owner may ask again and gets the same tunnel.
    msg::ReqTunnel again("web", "i", "http", "", "demo", "", 0);
    auto mine = co_await owner->Request(again, 1);
    CO_ASSERT_TRUE(mine.size() == 1);
    EXPECT_EQ(mine[0].Error, "");
    EXPECT_EQ(mine[0].Url, held[0].Url);
  });
}

// A client may hold so many tunnels, and fewer tcp ones (each holds a
// listening socket).
TEST(ControlTest, TunnelLimitPerClient) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Settings settings = QuietSettings();
    settings.maxTunnelsPerClient = 4;
    settings.maxTcpTunnelsPerClient = 1;
    TestServer server = TestServer::Start(ex, settings);
    auto client = co_await TestClient::Connect(server);
    struct Case {
      msg::ReqTunnel req;
      std::size_t answers;
      std::string error;  // of the last answer
    };
    // The rows build on each other. The first takes two places and the second a third, which is
    // also the only tcp place. The third row is refused by the tcp bound although the total is
    // still 3 of 4. The fourth wants two more, which would make 5, so at least its last answer is
    // a refusal.
    const std::vector<Case> cases = {
        {msg::ReqTunnel("web", "a", "http+https", "", "", "", 0), 2, ""},
        {msg::ReqTunnel("ssh", "b", "tcp", "", "", "", 0), 1, ""},
        {msg::ReqTunnel("db", "c", "tcp", "", "", "", 0), 1, "Too many tcp tunnels: a client may hold 1"},
        {msg::ReqTunnel("api", "d", "http+https", "", "", "", 0), 2, "Too many tunnels: a client may hold 4"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.req.ReqId);
      auto answers = co_await client->Request(c.req, c.answers);
      CO_ASSERT_TRUE(answers.size() == c.answers);
      EXPECT_EQ(answers.back().Error, c.error);
    }
  });
}

TEST(ControlTest, PingIsAnsweredWithPong) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex);
    auto client = co_await TestClient::Connect(server);
    co_await client->Send(msg::Ping{});
    auto answer = co_await client->Next();
    // Next gives an empty result when no message came, so this check has to precede the
    // dereference.
    CO_ASSERT_TRUE(answer);
    EXPECT_EQ(msg::TypeName(*answer), "Pong");
  });
}

// Connections that break the rules are closed: an announced frame over the
// bound, a first message that is neither Auth nor RegProxy, a proxy
// connection for a client nobody knows.
TEST(ControlTest, MisbehavingConnectionsAreClosed) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex);
    {
      conn::ConnPtr c = co_await server.DialTunnelPort();
      // One byte over the bound. Only the header is sent, so the server has to close on the
      // announced length alone, without a body to look at.
      std::uint64_t tooLong = msg::kMaxFrameLength + 1;
      unsigned char header[8];
      for (int i = 0; i < 8; ++i) header[i] = static_cast<unsigned char>(tooLong >> (8 * i));
      co_await c->Write(asio::buffer(header));
      EXPECT_TRUE(co_await ClosedByPeer(*c));
    }
    {
      conn::ConnPtr c = co_await server.DialTunnelPort();
      // A Ping is a valid message, but not as the first one on a connection.
      co_await msg::WriteMsg(*c, msg::Ping{});
      EXPECT_TRUE(co_await ClosedByPeer(*c));
    }
    {
      conn::ConnPtr c = co_await server.DialTunnelPort();
      msg::RegProxy stranger("0123456789abcdef0123456789abcdef");
      co_await msg::WriteMsg(*c, stranger);
      EXPECT_TRUE(co_await ClosedByPeer(*c));
    }
    // The bound holds on an established control connection too.
    conn::ConnPtr ctl = co_await server.DialTunnelPort();
    msg::Auth auth("2", "3.0", "", "", "linux", "amd64", "");
    co_await msg::WriteMsg(*ctl, auth);
    msg::AuthResp resp;
    // Reading the answer first makes sure that the session is established, so the header below
    // meets the control session's reader and not the check on first messages.
    CO_ASSERT_TRUE(!(co_await msg::ReadMsgInto(*ctl, resp)));
    std::uint64_t tooLong = msg::kMaxFrameLength + 1;
    unsigned char header[8];
    for (int i = 0; i < 8; ++i) header[i] = static_cast<unsigned char>(tooLong >> (8 * i));
    co_await ctl->Write(asio::buffer(header));
    EXPECT_TRUE(co_await ClosedByPeer(*ctl));
  });
}

// Every wait on a peer is bounded: a connection that says nothing after
// connecting (with or without a TLS handshake), and a control connection
// that falls silent, are closed. Each bound is tiny only where the test
// itself has nothing left to do before it.
TEST(ControlTest, SilentConnectionsAreClosed) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Settings quickFirstMessage = QuietSettings();
    quickFirstMessage.handshakeTimeout = std::chrono::milliseconds(1);
    TestServer server = TestServer::Start(ex, quickFirstMessage);
    // The bound covers the handshake too: the connection may end in it.
    auto afterHandshake = co_await conn::Dial(server.TunnelAddr(), "test", &server.clientTls);
    // If the server cut the handshake, Dial reports an error and there is no connection to look
    // at; the || then keeps value from being dereferenced.
    EXPECT_TRUE(afterHandshake.err || co_await ClosedByPeer(*afterHandshake.value));

    // Without a TLS configuration this is a bare TCP connection that never begins a handshake.
    // Connecting must therefore succeed, and only the server's time limit can end it.
    auto plain = co_await conn::Dial(server.TunnelAddr(), "test", nullptr);
    CO_ASSERT_TRUE(!plain.err);
    EXPECT_TRUE(co_await ClosedByPeer(*plain.value));

    // A second server, because the idle bound must be tiny while the handshake timeout stays long
    // enough for the Auth exchange to get through.
    Settings quickSilence = QuietSettings();
    quickSilence.controlIdleTimeout = std::chrono::milliseconds(1);
    TestServer silent = TestServer::Start(ex, quickSilence);
    conn::ConnPtr ctl = co_await silent.DialTunnelPort();
    CO_ASSERT_TRUE(ctl);
    msg::Auth auth("2", "3.0", "", "", "linux", "amd64", "");
    co_await msg::WriteMsg(*ctl, auth);
    msg::AuthResp resp;
    CO_ASSERT_TRUE(!(co_await msg::ReadMsgInto(*ctl, resp)));
    // The short bound must not cost the client its answer: silence counts against the session, not
    // against authentication.
    EXPECT_EQ(resp.Error, "");
    EXPECT_TRUE(co_await ClosedByPeer(*ctl));
  });
}

// A request with a field of the wrong type gets an answer that names the
// field, and the session goes on.
TEST(ControlTest, MistypedRequestIsAnsweredWithItsField) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex);
    auto client = co_await TestClient::Connect(server);
    co_await client->Send(msg::Ping{});  // the reader task is up
    CO_ASSERT_TRUE(co_await client->Next());
    // Sent raw: the test client's own records cannot hold 70000.
    co_await writeFrame(client->Control(),
                        R"({"Type":"ReqTunnel","Payload":{"ReqId":"x","Protocol":"tcp","RemotePort":70000}})");
    auto answer = co_await client->Next();
    CO_ASSERT_TRUE(answer && std::holds_alternative<msg::NewTunnel>(*answer));
    // The ReqId survives although another field of the same request could not be read: 70000 is
    // above 65535, the highest port. The client can thus match the refusal to its request.
    const auto& refused = std::get<msg::NewTunnel>(*answer);
    EXPECT_EQ(refused.ReqId, "x");
    EXPECT_EQ(refused.Url, "");
    EXPECT_NE(refused.Error.find("ReqTunnel.RemotePort"), std::string::npos) << refused.Error;
    // A Pong after the refusal shows that the session is still being served.
    co_await client->Send(msg::Ping{});
    auto pong = co_await client->Next();
    CO_ASSERT_TRUE(pong);
    EXPECT_EQ(msg::TypeName(*pong), "Pong");
  });
}

// Before Auth a frame is small: a larger one is refused without its body
// being waited for, even when it would be a valid Auth.
TEST(ControlTest, FramesBeforeAuthAreSmall) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Settings settings = QuietSettings();
    settings.maxPreAuthFrame = 1024;
    TestServer server = TestServer::Start(ex, settings);
    conn::ConnPtr ctl = co_await server.DialTunnelPort();
    // The 2000 characters in one field push the frame past 1024 bytes while it remains a
    // well-formed Auth, so its size is the only ground for refusing it.
    msg::Auth padded("2", "3.0", "", "", std::string(2000, 'x'), "amd64", "");
    co_await msg::WriteMsg(*ctl, padded);
    // Reading gives no message, not an AuthResp with an error: the frame is dropped before anyone
    // decodes it.
    auto answer = co_await NextMessage(*ctl);
    EXPECT_FALSE(answer) << "an oversized Auth was answered";

    // One that fits is answered.
    conn::ConnPtr ok = co_await server.DialTunnelPort();
    msg::Auth small("2", "3.0", "", "", "linux", "amd64", "");
    co_await msg::WriteMsg(*ok, small);
    msg::AuthResp resp;
    EXPECT_FALSE(co_await msg::ReadMsgInto(*ok, resp));
    EXPECT_EQ(resp.Error, "");
  });
}

// One source address may hold only so many connections that have not yet
// said who they are, and only so many control sessions.
TEST(ControlTest, LimitsPerSourceAddress) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Settings settings = QuietSettings();
    settings.maxUnauthenticatedPerAddress = 2;
    settings.maxClientsPerAddress = 2;
    TestServer server = TestServer::Start(ex, settings);
    auto authenticate = [](conn::Conn& c) -> asio::awaitable<msg::AuthResp> {
      msg::Auth auth("2", "3.0", "", "", "linux", "amd64", "");
      co_await msg::WriteMsg(c, auth);
      // Error is preset so that one field tells three outcomes apart: "no answer" if the read
      // fails, an empty text if the server accepted, and the server's own words if it refused.
      msg::AuthResp resp("", "", "", "no answer");
      co_await msg::ReadMsgInto(c, resp);
      co_return resp;
    };
    // Each handshake is through, so the server holds each connection.
    conn::ConnPtr a = co_await server.DialTunnelPort();
    // An empty write carries no part of a message, so the connection remains unauthenticated and
    // goes on holding one of the two places.
    co_await a->Write(asio::const_buffer());
    conn::ConnPtr b = co_await server.DialTunnelPort();
    co_await b->Write(asio::const_buffer());
    // The third connection exceeds the bound of 2 and is dropped without an AuthResp, which leaves
    // the preset text in place.
    conn::ConnPtr refused = co_await server.DialTunnelPort();
    EXPECT_EQ((co_await authenticate(*refused)).Error, "no answer");

    // Authenticating frees the place; the sessions count apart.
    EXPECT_EQ((co_await authenticate(*a)).Error, "");
    EXPECT_EQ((co_await authenticate(*b)).Error, "");
    // Both earlier connections have moved from the unauthenticated count to the session count, so
    // this one is let in and may send its Auth. It then meets the bound of 2 sessions, and that
    // refusal does come as an AuthResp with a reason. a and b have to stay open until then, or
    // their places would be free again.
    conn::ConnPtr third = co_await server.DialTunnelPort();
    msg::AuthResp resp = co_await authenticate(*third);
    EXPECT_NE(resp.Error.find("Too many clients from your address"), std::string::npos) << resp.Error;
    EXPECT_EQ(resp.ClientId, "");
  });
}

}  // namespace
}  // namespace holvo::server
