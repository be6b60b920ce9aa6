// EtcdProcess: a real etcd for a test, on free loopback ports, with its data
// in a fresh directory under the build folder. Start waits until it answers
// /health; the destructor stops it (SIGTERM, then SIGKILL) and removes the
// data.
//
//   test::EtcdProcess etcd;
//   ASSERT_FALSE(etcd.Start());
//   etcd::Options options{.endpoints = {etcd.Endpoint()}};
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace holvo::test {

class EtcdProcess {
 public:
  EtcdProcess() = default;
  ~EtcdProcess();
  EtcdProcess(const EtcdProcess&) = delete;
  EtcdProcess& operator=(const EtcdProcess&) = delete;

  // Extra flags are passed to etcd as they are.
  util::Error Start(std::vector<std::string> extraFlags = {});
  // Stops it (SIGKILL with hard) and waits for it to exit; the data stays,
  // so that Start can bring the same member back on the same ports.
  void Stop(bool hard = false);
  // Freezes and thaws it (SIGSTOP, SIGCONT): a member that accepts
  // connections and answers nothing.
  void Pause();
  void Resume();

  bool Running() const { return pid_ > 0; }
  // "http://127.0.0.1:<port>" of its client listener.
  std::string Endpoint() const;
  std::uint16_t ClientPort() const { return clientPort_; }

 private:
  util::Error spawn();
  // Waits for /health; on failure pid_ tells whether etcd is still running.
  util::Error waitHealthy();

  pid_t pid_ = -1;
  std::uint16_t clientPort_ = 0;
  std::uint16_t peerPort_ = 0;
  std::string dataDir_;
  std::string logPath_;
  std::vector<std::string> extraFlags_;
};

// One etcd for a whole test binary, started on first use (starting one
// takes a second); tests keep apart by key prefixes of their own.
EtcdProcess& SharedEtcd();

}  // namespace holvo::test
