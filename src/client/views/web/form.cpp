#include "client/views/web/form.h"

#include "util/format.h"

namespace holvo::web {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

util::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return {{}, util::Errorf("invalid URL escape %q", std::string(s.substr(i, 3)))};
      }
      out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return {std::move(out), {}};
}

util::Result<Values> ParseQuery(std::string_view query) {
  util::Result<Values> result;
  while (!query.empty()) {
    auto sep = query.find_first_of("&;");
    std::string_view field = query.substr(0, sep);
    query = sep == std::string_view::npos ? std::string_view() : query.substr(sep + 1);
    if (field.empty()) continue;
    auto eq = field.find('=');
    std::string_view rawName = field.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    auto name = QueryUnescape(rawName);
    auto value = name.err ? name : QueryUnescape(rawValue);
    if (name.err || value.err) {
      if (!result.err) result.err = name.err ? name.err : value.err;
      continue;
    }
    result.value[name.value].push_back(std::move(value.value));
  }
  return result;
}

}  // namespace holvo::web
