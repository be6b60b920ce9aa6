// ServerMetrics: what holvod counts for an operator's scraper. The parts
// of holvod that see an event call one operation here each; the gauges
// (clients, tunnels, spares) are read from the registry at scrape time
// instead, so that nothing has to keep them in step.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "conn/conn.h"
#include "metrics/buckets.h"
#include "metrics/exposition.h"
#include "msg/msg.h"

namespace holvo::server {

class Registry;

// Why a visitor was answered by holvod itself instead of a tunnel.
enum class Refusal { kBadRequest, kHeadTooLarge, kNoTunnel, kUnauthorized, kNoProxy };

class ServerMetrics {
 public:
  ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // A tunnel-port connection sent its first message (Auth or RegProxy)
  // this long after it was accepted: its TLS handshake and that message.
  void FirstMessage(const msg::Message& first, std::chrono::nanoseconds took);
  // A client's Auth was refused (token, version, too many clients).
  void AuthRefused();
  void Refused(Refusal why);
  // The visitor is joined with a proxy connection of its tunnel: counts it
  // and returns it wrapped, so that its bytes are counted as they pass and
  // the time to the first byte of its answer is taken.
  conn::ConnPtr Served(conn::ConnPtr visitor, std::string_view protocol);
  // The visitor was passed to the node of the cluster that holds its
  // tunnel (and is counted as served there).
  void Forwarded(std::string_view protocol);

  // Bytes visitors sent (CountIn: also those read with the head, before
  // the visitor was Served), and were sent; how long answers took to begin
  // (protocol: the index that Served gave the MeteredConn).
  void CountIn(std::size_t n) { bytesIn_.fetch_add(n, std::memory_order_relaxed); }
  void CountOut(std::size_t n) { bytesOut_.fetch_add(n, std::memory_order_relaxed); }
  void AnswerBegan(std::size_t protocol, std::chrono::nanoseconds took) {
    firstByte_[protocol].Observe(took);
  }

  // Every family, with the registry's census.
  void Write(metrics::Exposition& out, const Registry& registry) const;

 private:
  static constexpr std::size_t kProtocols = 3;  // http, https, tcp
  static constexpr std::size_t kRefusals = 5;

  std::atomic<std::uint64_t> authFailures_{0};
  std::array<std::atomic<std::uint64_t>, kProtocols> served_{};
  std::array<std::atomic<std::uint64_t>, kProtocols> forwarded_{};
  std::array<std::atomic<std::uint64_t>, kRefusals> refused_{};
  std::atomic<std::uint64_t> bytesIn_{0}, bytesOut_{0};
  metrics::BucketHistogram controlHandshake_, proxyHandshake_;
  std::array<metrics::BucketHistogram, kProtocols> firstByte_;
};

// The text a scrape gets.
std::string RenderMetrics(const ServerMetrics& metrics, const Registry& registry);

}  // namespace holvo::server
