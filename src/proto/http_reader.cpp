#include "proto/http_reader.h"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <utility>

#include "proto/http_message.h"

namespace holvo::proto {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace {

// Bytes asked of the copy per read: a whole chunk of the join (up to
// 64 KiB), so that each chunk costs one rendezvous, not two.
constexpr std::size_t kReadSize = 64 * 1024;
// A head may be this large (the parser's own default of 8 KiB is too tight
// for cookie-laden requests).
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// A buffer that grew past this for one large head is given back afterwards.
constexpr std::size_t kKeepCapacity = 64 * 1024;

// What a body may reserve up front from the length its head announces: the
// rest grows as bytes arrive, so memory follows what was received.
constexpr std::size_t kAnnouncedReserve = 64 * 1024;

// A parser body that keeps the first kMaxCapturedBody bytes after chunk
// framing is removed, as far as the capture budget grants them, and counts
// the rest, so a body of any size streams through in constant memory. The
// bytes kept are held against the budget until the body is handed over.
struct CapturedBody {
  struct value_type {
    std::string bytes;
    std::int64_t length = 0;
    bool truncated = false;
    CaptureBudget* budget = nullptr;
    std::size_t held = 0;  // of budget

    value_type() = default;
    value_type(value_type&& o) noexcept
        : bytes(std::move(o.bytes)),
          length(o.length),
          truncated(o.truncated),
          budget(o.budget),
          held(std::exchange(o.held, 0)) {}
    value_type& operator=(value_type&& o) noexcept {
      if (this != &o) {
        release();
        bytes = std::move(o.bytes);
        length = o.length;
        truncated = o.truncated;
        budget = o.budget;
        held = std::exchange(o.held, 0);
      }
      return *this;
    }
    ~value_type() { release(); }

    // Gives the held bytes back to the budget.
    void release() {
      if (budget != nullptr && held > 0) budget->Give(held);
      held = 0;
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length) body_.bytes.reserve(std::min<std::uint64_t>(*length, kAnnouncedReserve));
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t total = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        total += b.size();
        // Once cut, a body stays cut: bytes kept after a gap would be no body.
        if (body_.truncated) continue;
        std::size_t keep = std::min(kMaxCapturedBody - body_.bytes.size(), b.size());
        if (keep > 0 && body_.budget != nullptr) {
          keep = body_.budget->Take(keep);
          body_.held += keep;
        }
        body_.bytes.append(static_cast<const char*>(b.data()), keep);
        if (keep < b.size()) body_.truncated = true;
      }
      body_.length += static_cast<std::int64_t>(total);
      ec = {};
      return total;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

template <class Parser>
void configure(Parser& p) {
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);
  p.eager(true);
}

template <class Parser>
Framing framingOf(const Parser& p) {
  return Framing{p.chunked(), p.content_length()};
}

// The record takes the kept bytes, and the budget gets them back: it
// bounds bodies while they are read; what is done with finished records
// is bounded by their consumers.
template <class Record>
void takeBody(Record& r, CapturedBody::value_type& body) {
  r.BodyBytes = std::move(body.bytes);
  r.BodyLength = body.length;
  r.BodyTruncated = body.truncated;
  body.release();
}

}  // namespace

CopyReader::CopyReader(conn::PipePtr copy, CaptureBudget& budget)
    : copy_(std::move(copy)), budget_(&budget) {}

asio::awaitable<conn::IoResult> CopyReader::fill() {
  auto r = co_await copy_->Read(buf_.prepare(kReadSize));
  buf_.commit(r.n);
  co_return r;
}

void CopyReader::settle() {
  if (buf_.capacity() > kKeepCapacity && buf_.size() <= kKeepCapacity) buf_.shrink_to_fit();
}

// Feeds the parser until the head (headOnly) or the whole message is in.
// Errors read as a Go-style HTTP reader words them: "EOF" when the copy
// ended before the message began, "unexpected EOF" inside it.
template <class Parser>
asio::awaitable<util::Error> CopyReader::parse(Parser& p, bool headOnly) {
  for (;;) {
    if (headOnly ? p.is_header_done() : p.is_done()) co_return util::Error();
    if (buf_.size() > 0) {
      beast::error_code ec;
      std::size_t n = p.put(buf_.data(), ec);
      buf_.consume(n);
      if (!ec && n > 0) continue;
      if (ec && ec != http::error::need_more) co_return util::Error(ec.message());
    }
    auto r = co_await fill();
    if (r.n > 0) continue;
    if (r.ec != asio::error::eof) {
      co_return util::Error(r.ec ? r.ec.message() : "short read");
    }
    if (!p.got_some()) co_return util::Error(buf_.size() == 0 ? "EOF" : "unexpected EOF");
    beast::error_code ec;
    p.put_eof(ec);
    if (ec || !(headOnly ? p.is_header_done() : p.is_done())) co_return util::Error("unexpected EOF");
  }
}

asio::awaitable<RequestRead> CopyReader::ReadRequest() {
  RequestRead out;
  http::request_parser<CapturedBody> p;
  configure(p);
  p.get().body().budget = budget_;
  if (auto err = co_await parse(p, true)) {
    out.headErr = err;
    co_return out;
  }
  auto made = NewHttpRequest(p.get().base(), framingOf(p));
  if (made.err) {
    out.headErr = made.err;
    co_return out;
  }
  out.req = std::move(made.value);
  out.bodyErr = co_await parse(p, false);
  takeBody(*out.req, p.get().body());
  settle();
  co_return out;
}

asio::awaitable<ResponseRead> CopyReader::ReadResponse(std::string_view requestMethod) {
  ResponseRead out;
  for (;;) {
    http::response_parser<CapturedBody> p;
    configure(p);
    p.get().body().budget = budget_;
    if (requestMethod == "HEAD") p.skip(true);  // the head says what a GET would carry
    if (auto err = co_await parse(p, true)) {
      out.headErr = err;
      co_return out;
    }
    out.headAt = std::chrono::steady_clock::now();
    unsigned status = p.get().result_int();
    if (status / 100 == 1 && status != 101) {
      // "100 Continue" and friends come ahead of the real answer.
      if (auto err = co_await parse(p, false)) {
        out.headErr = err;
        co_return out;
      }
      continue;
    }
    out.resp = NewHttpResponse(p.get().base(), framingOf(p), requestMethod);
    out.bodyErr = co_await parse(p, false);
    takeBody(*out.resp, p.get().body());
    settle();
    co_return out;
  }
}

void CopyReader::Release() {
  buf_.clear();
  buf_.shrink_to_fit();
  copy_->CloseRead();
}

}  // namespace holvo::proto
