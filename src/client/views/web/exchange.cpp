/*
 * Fills in a plain-text response, with nosniff so that a browser doesn't treat the text as HTML.
 */
#include "client/views/web/exchange.h"

namespace holvo::client::views::web {

void PlainText(Response& res, http::status status, std::string body) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
}

}  // namespace holvo::client::views::web
