/*
 * Builds the inspector's page from its template. RenderPage copies the template, putting the
 * payload as a quoted script string wherever an action stands, and then dropComments strips the
 * HTML comments from the filled page. Because the payload is already inside by then, the order
 * relies on JsonQuote escaping "<": a "<!--" in captured traffic can't be mistaken for markup.
 */
#include "client/views/web/page.h"

#include <cctype>

#include "util/format.h"
#include "util/json.h"
#include "util/text.h"

namespace holvo::client::views::web {
namespace {

// Needs at <= s.size(), or the unsigned subtraction wraps round. Both callers keep to this.
bool startsWithFold(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && util::EqualFold(s.substr(at, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Copies markup, dropping "<!-- ... -->" outside script and style elements.
std::string dropComments(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    if (html.compare(i, 4, "<!--") == 0) {
      auto end = html.find("-->", i + 4);
      // A comment that is never closed takes the rest of the page with it.
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    for (std::string_view element : {"script", "style"}) {
      if (html[i] == '<' && startsWithFold(html, i + 1, element)) {
        std::string close = "</" + std::string(element);
        // Copies up to the closing tag, which the outer loop then copies as ordinary markup. If
        // there is none, everything to the end counts as the element's content.
        std::size_t end = i + 1;
        while (end < html.size() && !startsWithFold(html, end, close)) ++end;
        out.append(html.substr(i, end - i));
        i = end;
        break;
      }
    }
    // The element just copied may have ended the text, and html[i] would then be out of range.
    if (i < html.size() && html.compare(i, 4, "<!--") != 0) {
      out += html[i];
      ++i;
    }
  }
  return out;
}

}  // namespace

util::Result<std::string> RenderPage(std::string_view tpl, std::string_view payloadJson) {
  std::string filled;
  // Doubling the payload leaves room for its escapes; a longer result only costs another
  // allocation.
  filled.reserve(tpl.size() + payloadJson.size() * 2);
  std::size_t at = 0;
  for (;;) {
    auto open = tpl.find("{%", at);
    if (open == std::string_view::npos) break;
    auto close = tpl.find("%}", open + 2);
    if (close == std::string_view::npos) return {{}, util::Error("template: unclosed action")};
    auto action = trim(tpl.substr(open + 2, close - open - 2));
    // The dot is the one action known, with or without blanks around it. Anything else fails the
    // whole page instead of showing up in it.
    if (action != ".") return {{}, util::Errorf("template: unsupported action %q", std::string(action))};
    filled.append(tpl.substr(at, open - at));
    // Our JSON quoting is already a valid script string literal: quotes,
    // backslashes, controls, <, >, & and U+2028/9 are all escaped.
    filled += util::JsonQuote(payloadJson);
    at = close + 2;
  }
  // The text after the last action, or the whole template if it had none.
  filled.append(tpl.substr(at));
  return {dropComments(filled), {}};
}

}  // namespace holvo::client::views::web
