/*
 * Keeps holvod's counters and histograms and turns them into the text of one scrape. Events add to
 * relaxed atomics or observe a duration; Served also wraps the visitor in a MeteredConn, which
 * reports its bytes and its first-byte time back to the same object. A scrape enters through
 * RenderMetrics, where Write takes a census of the registry and then emits family after family.
 * Counters are loaded one by one while events go on, so a scrape is no snapshot of a single
 * instant.
 */
#include "server/metrics.h"

#include "server/metered_conn.h"
#include "server/registry.h"

namespace holvo::server {

namespace {

// The position is the slot in served_, forwarded_ and firstByte_, so names and slots must keep one
// order, and the length must match kProtocols. tcp has to stay last, because protocolIndex falls
// back to the last entry.
constexpr std::array<std::string_view, 3> kProtocolNames = {"http", "https", "tcp"};
// Label values of Refusal, in its order.
constexpr std::array<std::string_view, 5> kRefusalNames = {"bad_request", "head_too_large", "no_tunnel",
                                                           "unauthorized", "no_proxy"};

// Cannot fail: "https" gives 1 and a name outside the table gives 2, so callers may index the
// per-protocol arrays with the result unchecked.
std::size_t protocolIndex(std::string_view protocol) {
  for (std::size_t i = 0; i < kProtocolNames.size(); ++i) {
    if (kProtocolNames[i] == protocol) return i;
  }
  return kProtocolNames.size() - 1;  // a raw stream: tcp
}

// Relaxed order is enough, as each counter stands alone and no other data is published through it.
std::uint64_t load(const std::atomic<std::uint64_t>& n) { return n.load(std::memory_order_relaxed); }

}  // namespace

// Each histogram gets its bounds here, so firstByte_ needs one initializer per protocol.
ServerMetrics::ServerMetrics()
    : controlHandshake_(metrics::LatencyBounds()),
      proxyHandshake_(metrics::LatencyBounds()),
      firstByte_{metrics::BucketHistogram(metrics::LatencyBounds()),
                 metrics::BucketHistogram(metrics::LatencyBounds()),
                 metrics::BucketHistogram(metrics::LatencyBounds())} {}

// A first message of any other type is not timed.
void ServerMetrics::FirstMessage(const msg::Message& first, std::chrono::nanoseconds took) {
  if (std::holds_alternative<msg::Auth>(first)) {
    controlHandshake_.Observe(took);
  } else if (std::holds_alternative<msg::RegProxy>(first)) {
    proxyHandshake_.Observe(took);
  }
}

void ServerMetrics::AuthRefused() { authFailures_.fetch_add(1, std::memory_order_relaxed); }

void ServerMetrics::Refused(Refusal why) {
  // The enum's value is the slot: kNoTunnel is 2 and is exported as no_tunnel. A new reason needs
  // its name at the same position and a larger kRefusals.
  refused_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
}

// The wrapper's clock starts when it is made here, and it keeps the index, so the first-byte time
// lands under the protocol counted here. Use the returned connection from then on: bytes moved
// through the bare visitor are not counted.
conn::ConnPtr ServerMetrics::Served(conn::ConnPtr visitor, std::string_view protocol) {
  std::size_t index = protocolIndex(protocol);
  served_[index].fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<MeteredConn>(std::move(visitor), *this, index);
}

void ServerMetrics::Forwarded(std::string_view protocol) {
  forwarded_[protocolIndex(protocol)].fetch_add(1, std::memory_order_relaxed);
}

void ServerMetrics::Write(metrics::Exposition& out, const Registry& registry) const {
  // Taken once for the whole scrape, so that clients, tunnels, spares and waits come from the same
  // count.
  Registry::Census census = registry.Count();
  out.Gauge("holvod_clients_connected", "Clients with a live control connection",
            static_cast<std::int64_t>(census.connectedClients));

  out.Family("holvod_tunnels", "gauge", "Tunnels held by clients, by protocol");
  for (std::string_view protocol : kProtocolNames) {
    auto it = census.tunnelsByProtocol.find(std::string(protocol));
    // A protocol missing from the census is written as 0, so that its series does not come and go
    // between scrapes.
    std::uint64_t n = it == census.tunnelsByProtocol.end() ? 0 : it->second;
    out.Sample("holvod_tunnels", {{"protocol", std::string(protocol)}}, n);
  }

  out.Family("holvod_visitors_served_total", "counter",
             "Visitors joined with their tunnel's client (a proxy connection or a multiplexed stream)");
  for (std::size_t i = 0; i < kProtocolNames.size(); ++i) {
    out.Sample("holvod_visitors_served_total", {{"protocol", std::string(kProtocolNames[i])}},
               load(served_[i]));
  }
  out.Family("holvod_visitors_forwarded_total", "counter",
             "Visitors passed to the node of the cluster that holds their tunnel");
  for (std::size_t i = 0; i < kProtocolNames.size(); ++i) {
    out.Sample("holvod_visitors_forwarded_total", {{"protocol", std::string(kProtocolNames[i])}},
               load(forwarded_[i]));
  }
  out.Family("holvod_visitors_refused_total", "counter", "Visitors answered by holvod itself, by reason");
  for (std::size_t i = 0; i < kRefusalNames.size(); ++i) {
    out.Sample("holvod_visitors_refused_total", {{"reason", std::string(kRefusalNames[i])}},
               load(refused_[i]));
  }

  out.Family("holvod_visitor_bytes_total", "counter", "Bytes of served visitors: in from them, out to them");
  out.Sample("holvod_visitor_bytes_total", {{"direction", "in"}}, load(bytesIn_));
  out.Sample("holvod_visitor_bytes_total", {{"direction", "out"}}, load(bytesOut_));

  out.Gauge("holvod_proxy_spares", "Proxy connections ready for visitors",
            static_cast<std::int64_t>(census.spares));
  out.Counter("holvod_proxy_waits_total", "Visitors that found no spare proxy connection and waited for one",
              census.proxyWaits);

  out.Family("holvod_handshake_seconds", "histogram",
             "From accepting a tunnel-port connection to its first message (TLS handshake included)");
  out.Histogram("holvod_handshake_seconds", {{"connection", "control"}}, controlHandshake_.Read());
  out.Histogram("holvod_handshake_seconds", {{"connection", "proxy"}}, proxyHandshake_.Read());

  out.Family("holvod_first_byte_seconds", "histogram",
             "From handing a visitor to its tunnel's client to the first byte of the answer");
  for (std::size_t i = 0; i < kProtocolNames.size(); ++i) {
    out.Histogram("holvod_first_byte_seconds", {{"protocol", std::string(kProtocolNames[i])}},
                  firstByte_[i].Read());
  }

  out.Counter("holvod_auth_failures_total", "Clients whose authentication was refused", load(authFailures_));
}

std::string RenderMetrics(const ServerMetrics& metrics, const Registry& registry) {
  metrics::Exposition out;
  metrics.Write(out, registry);
  return out.Take();
}

}  // namespace holvo::server
