// The JSON API's routes (see api.h), on the records of the HTTP view.
#include <exception>

#include "client/views/web/api.h"
#include "client/views/web/http.h"
#include "client/views/web/router.h"
#include "client/views/web/security.h"
#include "client/views/web/view.h"
#include "util/json.h"
#include "util/panic.h"

namespace holvo::client::views::web {

namespace asio = boost::asio;

namespace {

// Answers 405 unless the request's method is `allowed`.
bool methodIs(Exchange& ex, http::verb allowed) {
  if (ex.request.method() == allowed) return true;
  ex.response.set(http::field::allow, http::to_string(allowed));
  JsonError(ex.response, http::status::method_not_allowed, "method not allowed");
  return false;
}

// The content type without its parameters and the blanks before them: "text/plain ; charset=utf-8"
// gives "text/plain". Without a ";" the whole value is kept, and a missing header gives an empty
// string.
std::string_view mediaType(const Request& req) {
  std::string_view type = req[http::field::content_type];
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type;
}

}  // namespace

asio::awaitable<void> WebHttpView::serveApi(Exchange& ex) {
  // apiRoute's coroutine does not run until guarded awaits it, so what it throws is caught there
  // and becomes the 500 answer.
  return guarded(ex, apiRoute(ex), "API request failed", true);
}

asio::awaitable<void> WebHttpView::apiRoute(Exchange& ex) {
  auto target = ParseTarget(ex.request.target());
  ApiRoute route = target ? ParseApiPath(target->path) : ApiRoute{};
  auto method = ex.request.method();
  switch (route.kind) {
    case ApiRoute::kTunnels:
      if (methodIs(ex, http::verb::get)) co_await apiTunnels(ex);
      break;
    case ApiRoute::kRequests:
      // This path takes two methods, so it compares them itself and names both in Allow, where
      // methodIs knows just one.
      if (method == http::verb::delete_) {
        co_await apiClear(ex);
      } else if (method == http::verb::get) {
        apiRequests(ex, target->query);
      } else {
        ex.response.set(http::field::allow, "GET, DELETE");
        JsonError(ex.response, http::status::method_not_allowed, "method not allowed");
      }
      break;
    case ApiRoute::kRequest:
      if (methodIs(ex, http::verb::get)) apiRequest(ex, route.id);
      break;
    case ApiRoute::kReplay:
      if (methodIs(ex, http::verb::post)) co_await apiReplay(ex, route.id);
      break;
    case ApiRoute::kNone:
      JsonError(ex.response, http::status::not_found, "no such API route");
      break;
  }
}

asio::awaitable<void> WebHttpView::apiTunnels(Exchange& ex) {
  auto state = co_await ctl->State();
  // Before there is a state, the answer is still a 200, with the status "connecting" and no
  // tunnels, so a client needs no special case for an early call.
  if (!state) {
    JsonAnswer(ex.response, http::status::ok, TunnelsJson(mvc::ConnConnecting, {}));
    co_return;
  }
  JsonAnswer(ex.response, http::status::ok, TunnelsJson(state->GetConnStatus(), state->GetTunnels()));
}

void WebHttpView::apiRequests(Exchange& ex, std::string_view query) {
  // Checked before the lock is taken and before any JSON is begun, so a bad limit leaves nothing
  // half written.
  auto limit = ParseLimit(query);
  if (!limit) {
    JsonError(ex.response, http::status::bad_request, "limit must be a whole number from 1 up");
    return;
  }
  util::JsonWriter w;
  w.BeginObject().Key("requests").BeginArray();
  {
    // Records still waiting for their response are completed under the
    // lock: they are written under it too.
    std::lock_guard lock(mu_);
    replayable_.VisitNewest(*limit, [&](const SerializedTxn& txn) { w.Raw(ToJson(txn)); });
  }
  // The records are now plain text in the writer, so the rest needs no lock.
  w.EndArray().EndObject();
  JsonAnswer(ex.response, http::status::ok, w.Take());
}

// Looks the record up among the replayable ones, which reach further back than the page's list.
// Its text is made under the lock, since completeRecord may be filling in the response at the same
// time; an empty text afterwards means that no record was found.
void WebHttpView::apiRequest(Exchange& ex, std::string_view id) {
  std::string json;
  {
    std::lock_guard lock(mu_);
    if (Record rec = replayable_.Find(id)) json = ToJson(*rec);
  }
  if (json.empty()) {
    JsonError(ex.response, http::status::not_found, "no such request");
    return;
  }
  JsonAnswer(ex.response, http::status::ok, std::move(json));
}

// Sends a captured request again, or an edited one in its place. The checks run from the caller to
// the content: 403 for the origin, 404 for the id, 409 for a cut body, then 415 or 400 for an
// edit. Nothing reaches the controller until all have passed.
asio::awaitable<void> WebHttpView::apiReplay(Exchange& ex, std::string_view id) {
  // The same protection as the page's replay: the header, from our origin.
  std::string refused = CheckStateChange(ex.request, co_await webview->PageOrigins(ex.request));
  // The refusal is worded for plain-text answers as well, so its final newlines are removed before
  // it becomes a JSON message.
  if (!refused.empty()) {
    while (!refused.empty() && refused.back() == '\n') refused.pop_back();
    JsonError(ex.response, http::status::forbidden, refused);
    co_return;
  }
  // The tunnel and the bytes are copies made under the lock, so no lock is held across the wait
  // below, and clearing the list meanwhile does not affect this replay.
  auto source = replaySource(id);
  if (!source) {
    JsonError(ex.response, http::status::not_found, "no such request");
    co_return;
  }
  if (source->cut) {
    // Also when edited: the editor starts from the cut bytes.
    JsonError(ex.response, http::status::conflict, kCutBodyRefusal);
    co_return;
  }
  // An empty body asks for the captured bytes as they are; any other body is taken as the full
  // replacement request.
  bool edited = !ex.request.body().empty();
  if (edited) {
    if (mediaType(ex.request) != kEditedRequestType) {
      JsonError(ex.response, http::status::unsupported_media_type,
                "an edited request is sent as " + std::string(kEditedRequestType));
      co_return;
    }
    // CheckEditedRequest returns the reason for refusing, and an empty one lets the request pass.
    if (auto why = CheckEditedRequest(ex.request.body()); !why.empty()) {
      JsonError(ex.response, http::status::bad_request, why);
      co_return;
    }
    // Only the bytes change: an edited request still goes through the tunnel of the captured one.
    // The edited flag was set before this move empties the body, so the answer can still report
    // it.
    source->raw = std::move(ex.request.body());
  }
  co_await ctl->PlayRequest(std::move(source->tunnel), std::move(source->raw));
  util::JsonWriter w;
  w.BeginObject().Key("replayed").String(id).Key("edited").Bool(edited).EndObject();
  // The answer repeats the id of the captured record and says nothing about how the replayed
  // request fared.
  JsonAnswer(ex.response, http::status::accepted, w.Take());
}

// Empties the records and tells the open pages. It changes state, so it passes the same check as a
// replay.
asio::awaitable<void> WebHttpView::apiClear(Exchange& ex) {
  std::string refused = CheckStateChange(ex.request, co_await webview->PageOrigins(ex.request));
  if (!refused.empty()) {
    while (!refused.empty() && refused.back() == '\n') refused.pop_back();
    JsonError(ex.response, http::status::forbidden, refused);
    co_return;
  }
  // Counts the replayable records, which can be more than the page lists.
  std::size_t cleared = 0;
  {
    // Both stores are emptied under one lock, as announceRequest fills both under it; otherwise a
    // request entered in between could remain in one and be missing from the other.
    std::lock_guard lock(mu_);
    cleared = replayable_.Clear();
    HttpRequests = std::make_unique<util::Ring<Record>>(kRecentTxns);
  }
  // Sent after the lock is released, because this may wait for the pages' writers and mu_ is never
  // held while waiting.
  co_await webview->wsMessages->In(std::make_shared<const std::string>(kClearMessage));
  util::JsonWriter w;
  w.BeginObject().Key("cleared").Uint(cleared).EndObject();
  JsonAnswer(ex.response, http::status::ok, w.Take());
}

}  // namespace holvo::client::views::web
