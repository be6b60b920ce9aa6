/*
 * Serve turns a request target into a decoded path and a raw query, answers with a redirect when
 * the path is not canonical or exists only with a final slash, and otherwise runs the handler of
 * the longest matching pattern. Handle, Match and Serve share the route table under one mutex,
 * held for lookups and never while a handler runs.
 */
#include "client/views/web/router.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <vector>

namespace holvo::client::views::web {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  // The bound is "<=" so that a last round with i at the end sees an empty segment, which is
  // skipped; "/a/" splits into "", "a" and "".
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      // With nothing left to remove, ".." is ignored, so no path climbs above the root: "/../a"
      // becomes "/a", and "/a/../b//c/" becomes "/b/c/".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  // A target that starts with "/" is a path (and query), also when it
  // starts with "//": read as a URI reference, "//static/x" would name a
  // host "static" and the path "/x".
  if (target.starts_with('/')) {
    auto u = boost::urls::parse_origin_form(target);
    if (!u) return std::nullopt;
    // The path is percent-decoded here but the query stays encoded, so that redirect can put it
    // back unchanged.
    return Target{u->path(), std::string(u->encoded_query())};
  }
  auto u = boost::urls::parse_uri_reference(target);
  if (!u) return std::nullopt;
  return Target{u->path(), std::string(u->encoded_query())};
}

namespace {

void redirect(Response& res, http::status status, std::string_view path, std::string_view query) {
  boost::urls::url u;
  u.set_path(path);
  if (!query.empty()) u.set_encoded_query(query);
  res.result(status);
  res.set(http::field::location, u.buffer());
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = "<a href=\"" + std::string(u.buffer()) + "\">Moved Permanently</a>.\n\n";
}

}  // namespace

void Router::Handle(std::string pattern, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[std::move(pattern)] = std::move(handler);
}

std::optional<Handler> Router::Match(std::string_view path) const {
  std::lock_guard lock(mu_);
  // Points into the map, so it is good only under the lock; the handler is copied before the lock
  // goes.
  const Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes_) {
    bool matches = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
    if (matches && (best == nullptr || pattern.size() > bestLen)) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

boost::asio::awaitable<void> Router::Serve(Exchange& ex) {
  auto target = ParseTarget(ex.request.target());
  if (!target) {
    PlainText(ex.response, http::status::bad_request, "400 Bad Request");
    co_return;
  }
  const std::string& path = target->path;
  const std::string& query = target->query;

  std::string clean = CleanPath(path);
  if (clean != path) {
    redirect(ex.response, http::status::moved_permanently, clean, query);
    co_return;
  }
  bool slashOnly = false;
  {
    std::lock_guard lock(mu_);
    // An exact pattern wins over the redirect, but a shorter prefix does not: with "/" and
    // "/static/" registered, "/static" is redirected instead of going to "/". The lock ends with
    // this block because Match takes the same mutex, which is not recursive.
    slashOnly = !path.ends_with('/') && !routes_.contains(path) && routes_.contains(path + "/");
  }
  if (slashOnly) {
    redirect(ex.response, http::status::moved_permanently, path + "/", query);
    co_return;
  }
  auto handler = Match(path);
  if (!handler) {
    PlainText(ex.response, http::status::not_found, "404 page not found\n");
    co_return;
  }
  // The handler is this coroutine's own copy, so it outlives any suspension even when Handle
  // replaces the route meanwhile.
  co_await (*handler)(ex);
}

}  // namespace holvo::client::views::web
