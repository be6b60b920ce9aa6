/*
 * Runs a real etcd as a child process and steers it with signals. The first start picks a scratch
 * directory and two loopback ports, forks, and polls the health endpoint until etcd answers, exits
 * or runs out of time. A start after a stop reuses the directory, ports and flags, so the stored
 * data is still there. The methods share the child's pid, which is set to -1 once the child has
 * been reaped, so that no signal goes to a process that is gone.
 */
#include "support/etcd_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "util/format.h"

namespace holvo::test {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A loopback port that nothing listens on now, below the ephemeral range
// (a port from that range may go to an outgoing connection before etcd
// binds it).
std::uint16_t freePort() {
  static std::mt19937 random(std::random_device{}());
  asio::io_context io;
  for (;;) {
    // Gives 20000 to 31999, under Linux's default ephemeral range, which starts at 32768. The
    // acceptor closes on return, leaving the port for etcd to bind.
    auto port = static_cast<std::uint16_t>(20000 + random() % 12000);
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
}

std::string scratchRoot() {
  const char* build = std::getenv("HOLVO_BINARY_DIR");
  return std::string(build != nullptr ? build : "/tmp") + "/etcd-test";
}

// Whether etcd answers GET /health with {"health":"true"}.
bool healthy(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return false;
  std::string request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return false;
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);  // to the end: HTTP/1.0
  // The read normally ends with an end-of-file error, so the text received decides, not ec.
  return answer.find("\"health\":\"true\"") != std::string::npos;
}

}  // namespace

EtcdProcess::~EtcdProcess() {
  Stop(true);
  if (!dataDir_.empty()) {
    std::error_code ignored;
    // dataDir_ is the "data" directory inside the scratch root; removing its parent takes the log
    // along.
    std::filesystem::remove_all(std::filesystem::path(dataDir_).parent_path(), ignored);
  }
}

std::string EtcdProcess::Endpoint() const { return util::Sprintf("http://127.0.0.1:%d", clientPort_); }

// An empty dataDir_ marks the first start. Only then are extraFlags stored; later starts run with
// the stored ones.
util::Error EtcdProcess::Start(std::vector<std::string> extraFlags) {
  if (Running()) return util::Error("etcd is running already");
  bool fresh = dataDir_.empty();
  if (fresh) {
    static std::atomic<int> counter = 0;
    // The process id keeps parallel test binaries apart, the counter the instances within one
    // binary.
    std::string root = util::Sprintf("%s/%d-%d", scratchRoot(), static_cast<int>(getpid()), counter++);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    dataDir_ = root + "/data";
    logPath_ = root + "/etcd.log";
    extraFlags_ = std::move(extraFlags);
  }
  // Another test may take a port between the check and etcd's bind: a
  // fresh member then tries other ports.
  for (int attempt = 0;; ++attempt) {
    if (fresh) {
      clientPort_ = freePort();
      peerPort_ = freePort();
    }
    if (auto err = spawn()) return err;
    auto err = waitHealthy();
    // A restart must keep its ports, so only a fresh member tries again. Attempts count from 0,
    // which makes 2 the third and last.
    if (!err || !fresh || pid_ > 0 || attempt == 2) return err;
    // The next attempt uses another peer port, and the member data on disk may already name the
    // old one.
    std::filesystem::remove_all(dataDir_);
  }
}

util::Error EtcdProcess::spawn() {
  std::string client = util::Sprintf("http://127.0.0.1:%d", clientPort_);
  std::string peer = util::Sprintf("http://127.0.0.1:%d", peerPort_);
  std::vector<std::string> args = {"etcd",
                                   "--name=test",
                                   "--data-dir=" + dataDir_,
                                   "--listen-client-urls=" + client,
                                   "--advertise-client-urls=" + client,
                                   "--listen-peer-urls=" + peer,
                                   "--initial-advertise-peer-urls=" + peer,
                                   "--initial-cluster=test=" + peer};
  args.insert(args.end(), extraFlags_.begin(), extraFlags_.end());
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged until execvp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return util::Error("fork failed");
  if (pid == 0) {
    // A test that crashes takes its etcd with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Appending keeps the output of earlier runs when etcd is restarted.
    FILE* log = std::fopen(logPath_.c_str(), "a");
    if (log != nullptr) {
      dup2(fileno(log), 1);
      dup2(fileno(log), 2);
    }
    execvp("etcd", argv.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stream buffers inherited
    // from the test process; the parent then sees an early exit.
    _exit(127);
  }
  pid_ = pid;
  return {};
}

util::Error EtcdProcess::waitHealthy() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG this returns 0 while etcd still runs. Its pid means that etcd has exited and is
    // now reaped, so pid_ is cleared at once.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return util::Errorf("etcd exited before it was ready (see %s)", logPath_);
    }
    if (healthy(clientPort_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop(true);
  return util::Errorf("etcd was not ready within 30 s (see %s)", logPath_);
}

void EtcdProcess::Stop(bool hard) {
  if (pid_ <= 0) return;
  // A paused process would not act on SIGTERM until continued, and the blocking waitpid below
  // would hang.
  Resume();
  kill(pid_, hard ? SIGKILL : SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// One instance serves the whole test binary and is destroyed at its normal exit. A test may leave
// it stopped: the next call starts it again. If that fails, the test is marked failed but still
// gets the object.
EtcdProcess& SharedEtcd() {
  static EtcdProcess etcd;
  if (!etcd.Running()) {
    auto err = etcd.Start();
    EXPECT_FALSE(err) << err.Message();
  }
  return etcd;
}

void EtcdProcess::Pause() {
  // SIGSTOP cannot be caught: etcd keeps its sockets open but answers nothing, as if it hung.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void EtcdProcess::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace holvo::test
