/*
 * Compares dumped requests and responses byte for byte with the expected wire text, because field
 * order, framing and filled-in defaults are all part of the result. request() builds a message
 * whose lengths agree with its body, and the tests then change a few fields to reach one rule at a
 * time. The requests that must succeed sit in one table; refusals, cut bodies, responses and the
 * separate pieces of a wire form have their own tests.
 */
#include "proto/dump.h"

#include <gtest/gtest.h>

namespace holvo::proto {
namespace {

// Splits the target at its first '?': "/a?b=1" gives Path "/a" and RawQuery "b=1". Without a '?',
// q is npos and substr(0, q) takes the whole target. The path is stored as given, with no
// unescaping.
HttpRequest request(std::string method, std::string target, Header header = {}, std::string body = "") {
  HttpRequest r;
  r.Method = std::move(method);
  auto q = target.find('?');
  r.URL.Scheme = "http";
  // The host is set in two places, so a test that wants a request without one has to clear both.
  r.URL.Host = r.Host = "example.test";
  r.URL.Path = target.substr(0, q);
  if (q != std::string::npos) r.URL.RawQuery = target.substr(q + 1);
  r.RequestURI = target;
  r.header = std::move(header);
  r.ContentLength = static_cast<std::int64_t>(body.size());
  r.BodyBytes = body;
  r.BodyLength = r.ContentLength;
  return r;
}

struct DumpCase {
  std::string name;
  HttpRequest req;
  bool body;
  std::string want;
};

std::vector<DumpCase> dumpCases() {
  std::vector<DumpCase> cases;
  cases.push_back({"get_with_default_agent", request("GET", "/a?b=1", {{"Accept", {"*/*"}}}), true,
                   "GET /a?b=1 HTTP/1.1\r\nHost: example.test\r\nUser-Agent: holvo/3.0\r\n"
                   "Accept: */*\r\nAccept-Encoding: gzip\r\n\r\n"});
  cases.push_back({"own_accept_encoding",
                   request("GET", "/", {{"Accept-Encoding", {"br"}}, {"User-Agent", {"t/1"}}}), true,
                   "GET / HTTP/1.1\r\nHost: example.test\r\nUser-Agent: t/1\r\nAccept-Encoding: br\r\n\r\n"});
  // An empty User-Agent suppresses the line instead of bringing in the default, and a Range field
  // keeps Accept-Encoding: gzip from being added.
  cases.push_back({"range_and_empty_agent",
                   request("GET", "/", {{"Range", {"bytes=0-1"}}, {"User-Agent", {""}}}), true,
                   "GET / HTTP/1.1\r\nHost: example.test\r\nRange: bytes=0-1\r\n\r\n"});
  cases.push_back({"head_gets_no_gzip", request("HEAD", "/h"), true,
                   "HEAD /h HTTP/1.1\r\nHost: example.test\r\nUser-Agent: holvo/3.0\r\n\r\n"});
  cases.push_back(
      {"post_sorted_with_length",
       request("POST", "/p", {{"X-B", {"2"}}, {"Content-Type", {"text/plain"}}, {"X-A", {"1", "3"}}},
               "hello"),
       true,
       "POST /p HTTP/1.1\r\nHost: example.test\r\nUser-Agent: holvo/3.0\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain\r\nX-A: 1\r\nX-A: 3\r\nX-B: 2\r\nAccept-Encoding: gzip\r\n\r\nhello"});
  // The length is 0 and there is no body, yet a POST goes out chunked with just the closing "0"
  // chunk. The DELETE case below has the same lengths and gets no framing field at all.
  cases.push_back({"post_empty_is_chunked", request("POST", "/p"), true,
                   "POST /p HTTP/1.1\r\nHost: example.test\r\nUser-Agent: holvo/3.0\r\n"
                   "Transfer-Encoding: chunked\r\nAccept-Encoding: gzip\r\n\r\n0\r\n\r\n"});
  cases.push_back(
      {"delete_empty_has_no_framing", request("DELETE", "/d"), true,
       "DELETE /d HTTP/1.1\r\nHost: example.test\r\nUser-Agent: holvo/3.0\r\nAccept-Encoding: gzip\r\n\r\n"});
  // CR and LF each turn into a space, then blanks at both ends are trimmed: "  a\r\nb\t" becomes
  // "a  b", with two spaces in the middle. A raw line break would otherwise start a new field.
  cases.push_back({"value_newlines_and_blanks", request("GET", "/", {{"X-Note", {"  a\r\nb\t"}}}), true,
                   "GET / HTTP/1.1\r\nHost: example.test\r\nUser-Agent: holvo/3.0\r\nX-Note: a  b\r\n"
                   "Accept-Encoding: gzip\r\n\r\n"});
  // Path holds decoded text, so its '%' is a literal character and has to come out as %25.
  cases.push_back({"encoded_path", request("GET", "/a b/%"), true,
                   "GET /a%20b/%25 HTTP/1.1\r\nHost: example.test\r\nUser-Agent: holvo/3.0\r\n"
                   "Accept-Encoding: gzip\r\n\r\n"});

  auto old = request("GET", "/old");
  old.ProtoMinor = 0;
  old.Close = true;
  cases.push_back({"http10_dumps_as_11_with_close", old, true,
                   "GET /old HTTP/1.1\r\nHost: example.test\r\nUser-Agent: holvo/3.0\r\nConnection: close\r\n"
                   "Accept-Encoding: gzip\r\n\r\n"});

  auto cut = request("PUT", "/u", {}, "twelve bytes");
  cases.push_back({"without_body_cut_after_header", cut, false,
                   "PUT /u HTTP/1.1\r\nHost: example.test\r\nUser-Agent: holvo/3.0\r\nContent-Length: 12\r\n"
                   "Accept-Encoding: gzip\r\n\r\n"});

  // A length of -1 marks the body as not sized in advance. The trailer names are announced in
  // sorted order, and as they have no values nothing stands between the "0" chunk and the final
  // blank line.
  auto chunked = request("POST", "/c", {}, "abc");
  chunked.ContentLength = -1;
  chunked.TransferEncoding = {"chunked"};
  chunked.Trailer = {{"X-Sum", {}}, {"X-Alpha", {}}};
  cases.push_back({"chunked_with_trailer", chunked, true,
                   "POST /c HTTP/1.1\r\nHost: example.test\r\nUser-Agent: holvo/3.0\r\n"
                   "Transfer-Encoding: chunked\r\nTrailer: X-Alpha,X-Sum\r\nAccept-Encoding: gzip\r\n\r\n"
                   "3\r\nabc\r\n0\r\n\r\n"});
  return cases;
}

TEST(DumpRequestOut, WritesTheClientForm) {
  for (const auto& c : dumpCases()) {
    auto got = DumpRequestOut(c.req, c.body);
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.Message();
    EXPECT_EQ(got.value, c.want) << c.name;
    // The request is left as it was: a second dump gives the same bytes.
    EXPECT_EQ(DumpRequestOut(c.req, c.body).value, got.value) << c.name;
  }
}

TEST(DumpRequestOut, RefusesWhatNoClientWouldSend) {
  auto noHost = request("GET", "/");
  noHost.Host.clear();
  noHost.URL.Host.clear();
  auto badMethod = request("GE T", "/");
  // Declares 5 bytes while BodyLength stays 3 and BodyTruncated is not set, so the mismatch is an
  // error. The cut body in the next test is accepted because its BodyLength still equals the
  // declared length.
  auto shortBody = request("POST", "/", {}, "abc");
  shortBody.ContentLength = 5;
  struct {
    HttpRequest req;
    std::string want;
  } cases[] = {
      {noHost, "http: no Host in request URL"},
      {badMethod, "net/http: invalid method \"GE T\""},
      {shortBody, "http: ContentLength=5 with Body length 3"},
  };
  for (const auto& c : cases) {
    auto got = DumpRequestOut(c.req, true);
    EXPECT_TRUE(got.err);
    EXPECT_EQ(got.err.Message(), c.want);
  }
}

TEST(DumpRequestOut, CutBodyKeepsDeclaredLength) {
  auto r = request("POST", "/big", {}, "0123");
  // BodyLength counts the bytes that passed and BodyBytes holds those kept: 10 against 4 here. The
  // dump declares 10 and writes the 4 it has.
  r.ContentLength = r.BodyLength = 10;
  r.BodyTruncated = true;
  auto got = DumpRequestOut(r, true);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_NE(got.value.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_TRUE(got.value.ends_with("\r\n\r\n0123"));
}

TEST(DumpResponse, WritesStatusFramingFieldsAndBody) {
  HttpResponse ok;
  ok.Status = "200 OK";
  ok.StatusCode = 200;
  ok.header = {{"Content-Type", {"text/plain"}}, {"Content-Length", {"2"}}};
  ok.ContentLength = 2;
  ok.BodyBytes = "hi";

  // Neither the header nor ContentLength gives a size now, so the expected "Content-Length: 2" has
  // to be worked out from the kept body.
  HttpResponse unframed = ok;  // delimited by the end of the connection
  unframed.header.erase("Content-Length");
  unframed.ContentLength = -1;

  // Copied from unframed and not from ok, so that no Content-Length field is left beside the
  // chunked coding.
  HttpResponse chunked = unframed;
  chunked.TransferEncoding = {"chunked"};

  // A 204 has no body, so an unknown length adds no framing field. Unlike a request dump, the
  // response keeps its own minor version and reads HTTP/1.0.
  HttpResponse noContent;
  noContent.Status = "204 No Content";
  noContent.StatusCode = 204;
  noContent.ProtoMinor = 0;
  noContent.ContentLength = -1;

  // Valid only as an answer to HEAD. The same message dumped without naming the method is expected
  // to fail below, since 2 bytes are declared and none are kept.
  HttpResponse head = ok;  // answers HEAD: the length of a GET, no body
  head.BodyBytes.clear();

  struct {
    HttpResponse resp;
    std::string want;
    std::string method = "GET";
  } cases[] = {
      {head, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\n", "HEAD"},
      {ok, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi"},
      {unframed, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi"},
      {chunked,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: "
       "text/plain\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
      {noContent, "HTTP/1.0 204 No Content\r\n\r\n"},
  };
  EXPECT_TRUE(DumpResponse(head).err) << "a GET answer shorter than its length";
  for (const auto& c : cases) {
    auto got = DumpResponse(c.resp, c.method);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.value, c.want);
  }
}

// The pieces of a wire form join to the dump, and the body piece is the
// kept body itself, not a copy of it.
TEST(WireForm, PointsAtTheKeptBody) {
  HttpResponse chunked;
  chunked.Status = "200 OK";
  chunked.TransferEncoding = {"chunked"};
  chunked.BodyBytes = "hello";
  auto resp = WireResponse(chunked);
  ASSERT_FALSE(resp.err) << resp.err.Message();
  // The size line of the single chunk belongs to head, and the line break after the data belongs
  // to tail, so the body piece can stay exactly the 5 kept bytes.
  EXPECT_EQ(resp.value.head, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n");
  // Comparing addresses proves that nothing was copied. It also means the message must outlive the
  // wire form and keep its body unchanged while the form is in use.
  EXPECT_EQ(resp.value.body.data(), chunked.BodyBytes.data());
  EXPECT_EQ(resp.value.body.size(), 5u);
  EXPECT_EQ(resp.value.tail, "\r\n0\r\n\r\n");
  EXPECT_EQ(resp.value.Join(), DumpResponse(chunked).value);

  auto post = request("POST", "/p", {}, "body");
  auto req = WireRequestOut(post, true);
  ASSERT_FALSE(req.err) << req.err.Message();
  EXPECT_EQ(req.value.body.data(), post.BodyBytes.data());
  EXPECT_EQ(req.value.size(), DumpRequestOut(post, true).value.size());
  // A body framed by Content-Length needs nothing after it, whereas the chunked one above ends
  // with its closing chunk.
  EXPECT_TRUE(req.value.tail.empty());
}

}  // namespace
}  // namespace holvo::proto
