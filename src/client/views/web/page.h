// The inspector page: a template whose one action, "{% . %}", becomes the
// payload's JSON text written as a JavaScript string literal. The page's
// own "{{ }}" expressions pass through to the browser.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace holvo::client::views::web {

// The template with every "{% . %}" replaced and its HTML comments left
// out (comments inside script and style elements are their code's and
// stay). Errors name an action that is not ".", or one left open.
util::Result<std::string> RenderPage(std::string_view tpl, std::string_view payloadJson);

}  // namespace holvo::client::views::web
