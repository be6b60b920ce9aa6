#include "client/views/web/sniff.h"

#include <gtest/gtest.h>

namespace holvo::client::views::web {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, FollowsTheSignatureTable) {
  struct {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"<html>\n<head>", "text/html; charset=utf-8"},
      {"\n  <HtMl><body>", "text/html; charset=utf-8"},
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // a tag must end in a blank or ">"
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"%PDF-1.4", "application/pdf"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\xef\xbb\xbfhello"s, "text/plain; charset=utf-8"},
      {"\xfe\xff\0h"s, "text/plain; charset=utf-16be"},
      {"body { margin: 0 }", "text/plain; charset=utf-8"},
      {"!function(){var a=1}();\n", "text/plain; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"ab\x01"s, "application/octet-stream"},
      {"ab\x1b[0m"s, "text/plain; charset=utf-8"},  // ESC appears in text
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(DetectContentType, LooksOnlyAtTheFirstBytes) {
  std::string text(kSniffLen, 'a');
  EXPECT_EQ(DetectContentType(text + '\x01'), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(kSniffLen - 1, 'a') + '\x01'), "application/octet-stream");
}

}  // namespace
}  // namespace holvo::client::views::web
