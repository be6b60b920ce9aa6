#include "proto/http_message.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "proto/dump.h"

namespace holvo::proto {
namespace {

TEST(ParseRequestTarget, Forms) {
  struct Case {
    std::string_view method, target;
    Url want;
  } cases[] = {
      {"GET", "/a/b?x=1&y", {"", "", "/a/b", "", "x=1&y"}},
      {"GET", "/a%20b", {"", "", "/a b", "", ""}},
      {"GET", "/a%2Fb", {"", "", "/a/b", "/a%2Fb", ""}},  // the sent form is kept
      {"GET", "/a(b)", {"", "", "/a(b)", "/a(b)", ""}},
      {"GET", "HTTP://user@example.com:8080/p?q", {"http", "example.com:8080", "/p", "", "q"}},
      {"GET", "http://example.com", {"http", "example.com", "", "", ""}},
      {"CONNECT", "example.com:443", {"", "example.com:443", "", "", ""}},
      {"OPTIONS", "*", {"", "", "*", "", ""}},
      {"GET", "//not-a-host/x", {"", "", "//not-a-host/x", "", ""}},
  };
  for (const auto& c : cases) {
    auto got = ParseRequestTarget(c.method, c.target);
    ASSERT_FALSE(got.err) << c.target << ": " << got.err.Message();
    EXPECT_EQ(got.value.Scheme, c.want.Scheme) << c.target;
    EXPECT_EQ(got.value.Host, c.want.Host) << c.target;
    EXPECT_EQ(got.value.Path, c.want.Path) << c.target;
    EXPECT_EQ(got.value.RawPath, c.want.RawPath) << c.target;
    EXPECT_EQ(got.value.RawQuery, c.want.RawQuery) << c.target;
  }
}

TEST(ParseRequestTarget, Rejects) {
  for (std::string_view target : {"", "/a%zz", "/a%2", "relative/path", "%41"}) {
    EXPECT_TRUE(ParseRequestTarget("GET", target).err) << target;
  }
}

TEST(EscapePath, EscapesWhatAPathCannotCarry) {
  EXPECT_EQ(EscapePath("/a b/c?d#e"), "/a%20b/c%3Fd%23e");
  EXPECT_EQ(EscapePath("/~x-y_z.$&+,:;=@"), "/~x-y_z.$&+,:;=@");
  EXPECT_EQ(EscapePath("/\xc3\xa9"), "/%C3%A9");
}

std::shared_ptr<HttpRequest> parseRequest(std::string_view wire) {
  namespace http = boost::beast::http;
  http::request_parser<http::empty_body> p;
  boost::system::error_code ec;
  p.put(boost::asio::buffer(wire.data(), wire.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
  auto made = NewHttpRequest(p.get().base(), Framing{p.chunked(), p.content_length()});
  EXPECT_FALSE(made.err) << made.err.Message();
  return made.value;
}

// A request's "Connection: close" is part of what the visitor sent: the
// headers table shows it, and the dump writes it among the other fields in
// their sorted place (not once more after User-Agent).
TEST(NewHttpRequest, KeepsConnectionClose) {
  auto req = parseRequest(
      "GET /x HTTP/1.1\r\nHost: h.test\r\nX-Late: 1\r\nConnection: close\r\nAccept: */*\r\n\r\n");
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->Close);
  EXPECT_EQ(HeaderGet(req->header, "Connection"), "close");
  auto dump = DumpRequestOut(*req, true);
  ASSERT_FALSE(dump.err) << dump.err.Message();
  EXPECT_EQ(dump.value,
            "GET /x HTTP/1.1\r\nHost: h.test\r\nUser-Agent: holvo/3.0\r\nAccept: */*\r\nConnection: close\r\n"
            "X-Late: 1\r\nAccept-Encoding: gzip\r\n\r\n");
}

// Fields come in any order and any case, a name more than once among
// others: each canonical name once, in byte order, with its values in the
// order they came.
TEST(NewHttpRequest, GroupsFieldsByCanonicalNameKeepingTheirValuesOrder) {
  auto req = parseRequest(
      "GET / HTTP/1.1\r\nx-b: 1\r\nHost: h\r\nAccept: a\r\nX-B: 2\r\nx-a: z\r\nX-b: 3\r\naccept: b\r\n\r\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header, (Header{{"Accept", {"a", "b"}}, {"X-A", {"z"}}, {"X-B", {"1", "2", "3"}}}));
  std::vector<std::string> names;
  for (const auto& [name, values] : req->header) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "X-A", "X-B"}));
}

}  // namespace
}  // namespace holvo::proto
