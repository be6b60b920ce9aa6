// The inspector's JSON API under "/api/", for scripts: the tunnels, the
// kept transactions (in the record form of the feed), one transaction,
// its replay (as captured, or edited) and clearing the list. Errors are
// {"error": "..."} with the fitting status. The routes live in
// WebHttpView (api.cpp), beside the records they read; what they decide
// without the records is here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/mvc/mvc.h"
#include "client/views/web/exchange.h"

namespace holvo::client::views::web {

inline constexpr std::string_view kApiPrefix = "/api/";
// How many records GET /api/requests gives without a limit.
inline constexpr std::size_t kApiDefaultLimit = 100;
// The message the feed sends open pages when the list is cleared; no
// record has an "Event" member.
inline constexpr std::string_view kClearMessage = R"({"Event":"clear"})";
// The media type of an edited request sent for replay: the bytes of one
// whole HTTP request.
inline constexpr std::string_view kEditedRequestType = "message/http";

// Why a record whose body was cut at capture is not replayed: only the
// body's first part was kept, and sending that would be another request.
inline constexpr std::string_view kCutBodyRefusal = "Request body was cut at capture and can't be replayed";

// Which route a canonical path names.
struct ApiRoute {
  enum Kind { kTunnels, kRequests, kRequest, kReplay, kNone } kind = kNone;
  std::string id;
};
ApiRoute ParseApiPath(std::string_view path);

// The limit of GET /api/requests from its raw query: the default when
// absent, nothing when it is not a whole number from 1 up.
std::optional<std::size_t> ParseLimit(std::string_view query);

// {"status": ..., "tunnels": [{"name", "url", "protocol", "local_addr"}]}
std::string TunnelsJson(mvc::ConnStatus status, const std::vector<mvc::Tunnel>& tunnels);

// "" when the bytes are one whole HTTP request, else why not.
std::string CheckEditedRequest(std::string_view bytes);

// Answers with a JSON body: {"error": message}.
void JsonError(Response& res, http::status status, std::string_view message);
void JsonAnswer(Response& res, http::status status, std::string json);

}  // namespace holvo::client::views::web
