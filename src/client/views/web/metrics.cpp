/*
 * Writes the model's state as the text of one metrics scrape. ServeMetrics checks the method, asks
 * the controller for the state and passes it to RenderClientMetrics, which sends a single
 * Exposition through the tunnel, connection and HTTP writers in turn. Nothing is kept here between
 * scrapes: each one reads the state's own meters and timers again.
 */
#include "client/views/web/metrics.h"

#include <map>

#include "metrics/exposition.h"
#include "proto/http.h"

namespace holvo::client::views::web {

namespace {

// Scale from the timers' nanoseconds to the seconds that the family names promise: 250,000,000 is
// written as 0.25.
constexpr double kNanosecond = 1e-9;

// The scheme of a public URL: http, https or tcp.
std::string schemeOf(const std::string& url) {
  std::size_t colon = url.find("://");
  // A URL without "://" is counted under "unknown" rather than dropped, so the samples still add
  // up to the number of tunnels.
  return colon == std::string::npos ? std::string("unknown") : url.substr(0, colon);
}

void writeTunnels(metrics::Exposition& out, mvc::State& state) {
  // The usual protocols start at zero so that their samples are there even without a tunnel: two
  // https tunnels give http 0, https 2, tcp 0. Another scheme gets its own entry when first
  // counted.
  std::map<std::string, std::uint64_t> byProtocol{{"http", 0}, {"https", 0}, {"tcp", 0}};
  for (const auto& tunnel : state.GetTunnels()) ++byProtocol[schemeOf(tunnel.PublicUrl)];
  out.Family("holvo_tunnels", "gauge", "Tunnels established, by protocol");
  for (const auto& [protocol, n] : byProtocol) out.Sample("holvo_tunnels", {{"protocol", protocol}}, n);
}

void writeConnections(metrics::Exposition& out, mvc::State& state) {
  auto [meter, timer] = state.GetConnectionMetrics();
  out.Counter("holvo_connections_total", "Proxied connections whose local service was reached",
              static_cast<std::uint64_t>(meter->Count()));
  out.Family("holvo_connection_duration_seconds", "summary",
             "How long proxied connections lasted (recent connections weigh more in the quantiles)");
  out.Summary("holvo_connection_duration_seconds", {}, timer->Durations(), kNanosecond);

  // Each call gives a pair: a running count for the total, and a sample of sizes per connection
  // for the summary further down.
  auto [inTotal, inSample] = state.GetBytesInMetrics();
  auto [outTotal, outSample] = state.GetBytesOutMetrics();
  out.Family("holvo_bytes_total", "counter",
             "Bytes proxied: in from the server to local services, out from them back");
  out.Sample("holvo_bytes_total", {{"direction", "in"}}, inTotal->Count());
  out.Sample("holvo_bytes_total", {{"direction", "out"}}, outTotal->Count());
  out.Family("holvo_connection_bytes", "summary", "Bytes per proxied connection");
  // No scale is passed here, unlike for the durations: the sizes are already in bytes.
  out.Summary("holvo_connection_bytes", {{"direction", "in"}}, *inSample);
  out.Summary("holvo_connection_bytes", {{"direction", "out"}}, *outSample);
}

void writeHttp(metrics::Exposition& out, mvc::State& state) {
  std::shared_ptr<proto::Http> http;
  for (const auto& protocol : state.GetProtocols()) {
    // A failed cast sets http back to null, so after the loop it is either the first HTTP protocol
    // or null.
    if ((http = std::dynamic_pointer_cast<proto::Http>(protocol))) break;
  }
  // Without an HTTP protocol both families are left out, not written as zero.
  if (!http) return;
  out.Counter("holvo_http_requests_total", "HTTP requests captured",
              static_cast<std::uint64_t>(http->reqMeter->Count()));
  out.Family("holvo_http_response_seconds", "summary", "From a captured request to its response");
  out.Summary("holvo_http_response_seconds", {}, http->reqTimer->Durations(), kNanosecond);
}

}  // namespace

std::string RenderClientMetrics(mvc::State& state) {
  metrics::Exposition out;
  out.Gauge("holvo_online", "1 while the control connection is online",
            state.GetConnStatus() == mvc::ConnOnline);
  writeTunnels(out, state);
  writeConnections(out, state);
  writeHttp(out, state);
  return out.Take();
}

boost::asio::awaitable<void> ServeMetrics(Exchange& ex, mvc::Controller& ctl) {
  if (ex.request.method() != http::verb::get && ex.request.method() != http::verb::head) {
    PlainText(ex.response, http::status::method_not_allowed, "405 method not allowed\n");
    ex.response.set(http::field::allow, "GET, HEAD");
    co_return;
  }
  mvc::StatePtr state = co_await ctl.State();
  ex.response.result(http::status::ok);
  ex.response.set(http::field::content_type, metrics::kExpositionContentType);
  // Without a state yet, the scrape gets a 200 with an empty body.
  if (state) ex.response.body() = RenderClientMetrics(*state);
}

}  // namespace holvo::client::views::web
