/*
 * Checks how a client model is built and how it makes its first connections. The first three tests
 * build the model without starting Run, so they need no server and look only at the result, the
 * captured log or the controller's counts. The other two start Run through StartModel against a
 * fake server and wait for frames, recorded waits or a state change instead of sleeping for a
 * fixed time. Tests that read the log open the capture before they build the model, because some
 * messages are written during construction.
 */
#include "client/model.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/model_fixture.h"
#include "log/logger.h"
#include "support/certs.h"

extern char** environ;

namespace holvo::client::testing {
namespace {

std::string SourceDir() {
  const char* dir = std::getenv("HOLVO_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

TEST(ModelTest, NewModelStartsOfflineWithBothWrappersAndSaysWhichRootsItTrusts) {
  struct Case {
    bool trustHost;
    std::string logged;
  };
  for (const auto& c : {Case{false, "[client] using root CAs: [assets/client/tls/holvoroot.crt assets/client/tls/snakeoilca.crt]"},
                        Case{true, "[client] Trusting host's root certificates"}}) {
    log::Capture logs;
    Configuration config = ConfigFor("tunnel.example.test:4443");
    // ConfigFor turns the host's roots on, so the case has to set its own value afterwards.
    config.TrustHostRootCerts = c.trustHost;
    auto made = NewClientModel(config, std::make_shared<FakeController>(util::Executor()));
    ASSERT_FALSE(made.err) << made.err.Message();
    auto& model = *made.value;
    EXPECT_TRUE(logs.Contains(log::Level::Info, c.logged));
    EXPECT_EQ(model.GetClientVersion(), "3.0");
    EXPECT_EQ(model.GetServerVersion(), "");
    EXPECT_EQ(model.GetConnStatus(), mvc::ConnConnecting);
    EXPECT_EQ(model.GetUpdateStatus(), mvc::UpdateIdle);
    EXPECT_TRUE(model.GetTunnels().empty());
    auto protocols = model.GetProtocols();
    ASSERT_EQ(protocols.size(), 2u);
    EXPECT_EQ(protocols[0]->GetName(), "http");
    EXPECT_EQ(protocols[1]->GetName(), "tcp");
    // These checks take one half of a getter's pair and compare it with the field in Metrics(), so
    // a getter tied to the wrong metric shows up.
    EXPECT_EQ(model.GetConnectionMetrics().first, model.Metrics().connMeter);
    EXPECT_EQ(model.GetBytesInMetrics().second, model.Metrics().bytesIn);
    EXPECT_EQ(model.GetBytesOutMetrics().first, model.Metrics().bytesOutCount);
  }
}

TEST(ModelTest, ConstructionFailsOnBadClientCertificatesAndServerAddresses) {
  test::TempDir dir;
  auto pair = test::FakeServer::Ca().Issue({.dnsNames = {"client"}, .clientAuth = true});
  std::string crt = dir.Write("client.crt", pair.cert);
  std::string key = dir.Write("client.key", pair.key);
  // A well-formed key that belongs to another certificate: it can be read, so the failure must
  // come from matching it with client.crt.
  std::string otherKey = dir.Write("other.key", test::FakeServer::Ca().Issue({.dnsNames = {"x"}}).key);
  struct Case {
    std::string serverAddr, crt, key, error;
  };
  // Each case has a single defect. The last one names no certificate, so only the address without
  // a port can make it fail.
  std::vector<Case> cases = {
      {"example.test:4443", dir.Path() + "/missing.crt", key, "Failed to load certificate " + dir.Path() + "/missing.crt"},
      {"example.test:4443", crt, "", "Failed to load key"},
      {"example.test:4443", crt, otherKey, "key values mismatch"},
      {"example.test", "", "", "address example.test: missing port in address"},
  };
  for (const auto& c : cases) {
    Configuration config = ConfigFor(c.serverAddr);
    config.TLSClientCrt = c.crt;
    config.TLSClientKey = c.key;
    auto made = NewClientModel(config, std::make_shared<FakeController>(util::Executor()));
    EXPECT_TRUE(made.err) << c.error;
    EXPECT_NE(made.err.Message().find(c.error), std::string::npos) << made.err.Message() << " / " << c.error;
    EXPECT_EQ(made.value, nullptr);
  }
}

TEST(ModelTest, SetUpdateStatusPublishesTheModel) {
  RunModelTest([](auto ex) -> asio::awaitable<void> {
    auto ctl = std::make_shared<FakeController>(ex);
    auto made = NewClientModel(ConfigFor("example.test:4443"), ctl, FastTimings(), ex);
    CO_ASSERT_TRUE(!made.err);
    // Run is not started, so the single update counted below can come only from this call.
    co_await made.value->SetUpdateStatus(42);
    EXPECT_EQ(made.value->GetUpdateStatus(), 42);
    EXPECT_EQ(ctl->UpdateCount(), 1);
  });
}

// Which certificates the control connection accepts and offers.
TEST(ModelTest, ControlConnectionTrustAndClientCertificates) {
  test::TempDir dir;
  auto clientPair = test::FakeServer::Ca().Issue({.dnsNames = {"client"}, .clientAuth = true});
  std::string crt = dir.Write("client.crt", clientPair.cert);
  std::string key = dir.Write("client.key", clientPair.key);
  // A file that cannot be opened yields an empty string and no error, which is why the certificate
  // is asserted to be non-empty before use.
  auto readFile = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  test::KeyPair devCert{readFile(SourceDir() + "/assets/server/tls/dev.crt"),
                        readFile(SourceDir() + "/assets/server/tls/dev.key")};
  ASSERT_FALSE(devCert.cert.empty()) << "run from the source tree or set HOLVO_SOURCE_DIR";

  struct Case {
    std::string name;
    test::FakeServerOptions server;
    bool trustHost;  // else the embedded roots
    bool clientCert;
    std::string failure;  // empty: the client authenticates; "any": it fails somehow
  };
  // The first two cases differ only in the server's certificate, the last two only in whether the
  // client shows one, so each pair isolates one cause.
  std::vector<Case> cases = {
      {"development certificate, embedded roots", {devCert, {}}, false, false, ""},
      {"test CA, embedded roots", {}, false, false, "certificate verify failed"},
      {"client certificate asked and shown", {{}, {test::FakeServer::Ca().CertPem()}}, true, true, ""},
      // The client learns it from an alert or from the reset that follows.
      {"client certificate asked, none shown", {{}, {test::FakeServer::Ca().CertPem()}}, true, false, "any"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture logs;
    RunModelTest([&](auto ex) -> asio::awaitable<void> {
      // The model's injected sleep blocks on this channel until the test receives from it, so a
      // failed attempt reaches the test as a value.
      RecordedWaits recorded(ex);
      auto server = test::FakeServer::Start(ex, c.server);
      // The development certificate is for localhost, the test one for both.
      auto config = ConfigFor(c.trustHost ? server->Addr() : "localhost:" + server->Addr().substr(10));
      config.TrustHostRootCerts = c.trustHost;
      if (c.clientCert) {
        config.TLSClientCrt = crt;
        config.TLSClientKey = key;
      }
      auto rig = StartModel(ex, config, recorded.Install());
      if (c.failure.empty()) {
        auto auth = co_await server->NextFrameOf("Auth");
        EXPECT_EQ(auth.conn, 1);
      } else {
        // The first wait arrives once the attempt has failed and the model is about to pause
        // before the next, so by then the server must have seen no frame.
        co_await recorded.NextSeconds();
        EXPECT_TRUE(server->Frames().empty());
      }
    });
    if (!c.failure.empty()) {
      EXPECT_TRUE(logs.Contains(log::Level::Error, "control recovering from failure ")) << c.failure;
      // Both texts must stand in the same record; two separate searches could be met by unrelated
      // messages. The case marked "any" needs only the check above.
      bool found = false;
      for (const auto& r : logs.Records()) {
        if (r.message.find("control recovering") != std::string::npos &&
            r.message.find(c.failure) != std::string::npos) {
          found = true;
        }
      }
      EXPECT_TRUE(found || c.failure == "any") << c.failure;
    }
  }
}

// tinyproxy on a port of its own, for as long as the object lives.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& allowedPort) {
    asio::io_context io;
    // Binding to port 0 lets the system choose a free port. The probe is closed before the spawn
    // so that tinyproxy can bind the same number.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = std::to_string(probe.local_endpoint().port());
    probe.close();
    std::string conf = dir_.Write("tinyproxy.conf", "Port " + port_ +
                                                         "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                                         "ConnectPort " + allowedPort + "\nLogLevel Critical\n"
                                                         "MaxClients 200\n");
    // With -d tinyproxy stays in the foreground, so pid_ is the serving process itself and the
    // destructor's signal reaches it.
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    // After a failed spawn the pid has no defined value; setting it to 0 makes Started() false and
    // keeps the destructor from signalling some other process.
    if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
  }
  // Waiting for the exit leaves no zombie and keeps the configuration file in place until the
  // process is gone, since dir_ is destroyed after this body.
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // True as soon as the process exists, which can be before it listens.
  bool Started() const { return pid_ > 0; }
  std::string Url() const { return "http://127.0.0.1:" + port_; }
  const std::string& Port() const { return port_; }

 private:
  test::TempDir dir_;
  std::string port_;
  pid_t pid_ = 0;
};

TEST(ModelTest, ControlAndProxyConnectionsGoThroughAnHttpProxy) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  log::Capture logs;
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    Tinyproxy proxy(server->Addr().substr(10));
    CO_ASSERT_TRUE(proxy.Started());
    auto echo = test::LocalEcho::Start(ex);
    auto config = ConfigFor(server->Addr());
    config.HttpProxy = proxy.Url();
    config.Tunnels = {{"db", TunnelTo("tcp", echo->Addr())}};
    // Until tinyproxy listens, the dial fails and the model tries again.
    auto rig = StartModel(ex, config);
    // Auth shows that the control connection got through; the visitor is opened only after the
    // model also reports itself online.
    co_await server->NextFrameOf("Auth");
    co_await rig.ctl->WaitUntil([&] { return rig.model->GetConnStatus() == mvc::ConnOnline; });
    auto visitor = co_await server->OpenProxy("tcp://fake.test:0");
    // The echo must return all 17 characters of the text, so data has passed both ways.
    EXPECT_EQ(co_await test::Converse(visitor, "through the proxy", 17), "through the proxy");
    visitor->Close();
    EXPECT_TRUE(logs.Contains("[ctl:"));
    EXPECT_TRUE(logs.Contains("New connection to: 127.0.0.1:" + proxy.Port()));
    // Retries while tinyproxy comes up can log the control connection's dial more than once, so
    // only messages that begin with "[pxy:" are counted. One visitor must account for exactly one.
    int viaProxy = 0;
    for (const auto& r : logs.Records()) {
      if (r.message.find("[pxy:") == 0 && r.message.find("New connection to: 127.0.0.1:" + proxy.Port()) != std::string::npos) {
        ++viaProxy;
      }
    }
    EXPECT_EQ(viaProxy, 1);
  });
}

}  // namespace
}  // namespace holvo::client::testing
