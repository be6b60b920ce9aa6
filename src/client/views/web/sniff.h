// Content-type sniffing for answers that name no type: the signature table
// of the WHATWG MIME Sniffing standard, as browsers and servers apply it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace holvo::client::views::web {

// Only this many leading bytes are looked at.
inline constexpr std::size_t kSniffLen = 512;

// The media type of data, always a valid one: "text/html; charset=utf-8",
// "image/png", "text/plain; charset=utf-8", ... and
// "application/octet-stream" when nothing else fits.
std::string DetectContentType(std::string_view data);

}  // namespace holvo::client::views::web
