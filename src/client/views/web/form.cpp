/*
 * Turns a query string or form body into a map from decoded names to their values. The text is cut
 * into fields and each field into name and value before anything is decoded, so an escaped "&" or
 * "=" stays part of its name or value. A bad escape costs only its own field, and the loop goes on
 * with the rest.
 */
#include "client/views/web/form.h"

#include "util/format.h"
#include "util/percent.h"

namespace holvo::client::views::web {

util::Result<std::string> QueryUnescape(std::string_view s) { return util::PercentDecode(s, true); }

util::Result<Values> ParseQuery(std::string_view query) {
  util::Result<Values> result;
  while (!query.empty()) {
    auto sep = query.find_first_of("&;");
    std::string_view field = query.substr(0, sep);
    query = sep == std::string_view::npos ? std::string_view() : query.substr(sep + 1);
    if (field.empty()) continue;
    auto eq = field.find('=');
    // Without a "=", eq is npos and the whole field is the name: "a" gives "a" with an empty
    // value, just as "a=" does.
    std::string_view rawName = field.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    auto name = QueryUnescape(rawName);
    // A failed name is copied so that its error skips the value's decoding too.
    auto value = name.err ? name : QueryUnescape(rawValue);
    if (name.err || value.err) {
      if (!result.err) result.err = name.err ? name.err : value.err;
      continue;
    }
    result.value[name.value].push_back(std::move(value.value));
  }
  return result;
}

}  // namespace holvo::client::views::web
