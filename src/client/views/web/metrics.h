// The inspector's /metrics: the counters that holvo keeps for its
// dashboard, in the text a metrics scraper reads. It is served under the
// inspector's own rules (the Host allowlist), like every other route.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "client/mvc/mvc.h"
#include "client/views/web/exchange.h"

namespace holvo::client::views::web {

// The text of one scrape, from the model's state.
std::string RenderClientMetrics(mvc::State& state);

// GET and HEAD get the text; other methods 405.
boost::asio::awaitable<void> ServeMetrics(Exchange& ex, mvc::Controller& ctl);

}  // namespace holvo::client::views::web
