// The inspector's router: patterns to handlers. A pattern ending in "/"
// matches every path under it, any other pattern only itself; the longest
// match wins. Method and Host play no part in the choice. Routes may be
// added while requests are served.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/views/web/exchange.h"

namespace holvo::client::views::web {

// The canonical form of a URL path: no ".", ".." or empty segments, a
// leading "/", and the final "/" kept when there was one.
std::string CleanPath(std::string_view path);

// The decoded path and the raw query (without "?") of a request target.
struct Target {
  std::string path;
  std::string query;
};
std::optional<Target> ParseTarget(std::string_view target);

class Router {
 public:
  void Handle(std::string pattern, Handler handler);

  // A path that is not canonical is redirected (301) to its canonical form,
  // query kept, and so is a path whose only pattern is the path with a
  // final slash. Otherwise the best route handles the request; with none,
  // 404.
  boost::asio::awaitable<void> Serve(Exchange& ex);

  // The handler that would serve a canonical path, or nothing.
  std::optional<Handler> Match(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace holvo::client::views::web
