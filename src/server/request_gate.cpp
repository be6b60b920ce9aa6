#include "server/request_gate.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "server/head_parser.h"
#include "server/http_front.h"
#include "server/pages.h"
#include "server/secret.h"

namespace holvo::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Bytes held back at most while a buffer is idle; more are given back.
constexpr std::size_t kKeptCapacity = 4 * 1024;

void shrink(std::string& s) {
  if (s.empty() && s.capacity() > kKeptCapacity) std::string().swap(s);
}

}  // namespace

// Answers are only framed: their status and framing are read, their
// fields and bodies are not kept (a response parser would allocate for
// every field of every answer).
struct RequestGate::AnswerParser : http::basic_parser<false> {
  int status = 0;

  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status = code; }
  void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

namespace {
// Answer bytes held while a head or a chunk line is cut short; past this
// the answers are no longer followed.
constexpr std::size_t kMaxAnswerHeld = 64 * 1024;
}  // namespace

RequestGate::RequestGate(GateRules rules) : rules_(std::move(rules)) {}

RequestGate::~RequestGate() = default;

std::string_view RequestGate::Feed(std::string_view bytes) {
  out_.clear();
  shrink(out_);
  if (refusal_) return {};
  if (opaque_ && held_.empty()) return bytes;
  // Most bytes are body bytes that arrive behind nothing held: they go on
  // as they came, without a copy.
  if (parser_ && held_.empty()) {
    std::size_t n = putBody(bytes);
    if (refusal_) return {};
    if (n == bytes.size()) return bytes;
    out_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  held_.append(bytes);
  advance();
  shrink(held_);
  return out_;
}

std::string_view RequestGate::FeedParsed(std::unique_ptr<HeadParser> head, std::size_t headLength,
                                         std::string_view bytes) {
  unanswered_.push_back(head->Method() == http::verb::head);
  parser_ = std::move(head);
  if (parser_->is_done()) finishMessage();
  std::string_view rest = bytes.substr(headLength);
  std::string_view passed = Feed(rest);
  // Bytes pass unchanged and in order: all of them, as they came.
  if (passed.size() == rest.size()) return bytes;
  // Else what passed of the rest is in out_ (or nothing did), behind the head.
  if (passed.data() != out_.data()) out_.clear();
  out_.insert(0, bytes.data(), headLength);
  return out_;
}

std::size_t RequestGate::putBody(std::string_view bytes) {
  std::size_t total = 0;
  while (parser_ && total < bytes.size()) {
    beast::error_code ec;
    std::size_t n = parser_->put(asio::buffer(bytes.data() + total, bytes.size() - total), ec);
    total += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      refusal_ = BadRequestResponse(ec.message());
      break;
    }
    if (parser_->is_done()) {
      finishMessage();
    } else if (n == 0) {
      break;
    }
  }
  return total;
}

void RequestGate::finishMessage() {
  // After these the connection carries something else than requests.
  opaque_ = parser_->upgrade() || parser_->Method() == http::verb::connect;
  parser_.reset();
}

std::size_t RequestGate::Answer(std::string_view bytes) {
  // After an upgrade no request is refused: nothing is owed to wait for.
  if (!answersFramed_ || opaque_) return bytes.size();
  std::string joined;
  std::string_view work = bytes;
  const std::size_t heldBefore = answerHeld_.size();
  if (heldBefore > 0) {
    joined = std::move(answerHeld_);
    joined.append(bytes);
    work = joined;
  }
  answerHeld_.clear();
  std::size_t pos = 0;  // parsed of work
  while (pos < work.size()) {
    if (!answer_) {
      if (unanswered_.empty()) {
        // Bytes that no request asked for: after a refusal none go on;
        // before it, the answers are no longer followed.
        if (refusal_) return pos > heldBefore ? pos - heldBefore : 0;
        answersFramed_ = false;
        return bytes.size();
      }
      answer_ = std::make_unique<AnswerParser>();
      answer_->body_limit(boost::none);
      answer_->header_limit(static_cast<std::uint32_t>(kMaxAnswerHeld));
      answer_->skip(unanswered_.front());
    }
    beast::error_code ec;
    std::size_t n = answer_->put(asio::buffer(work.data() + pos, work.size() - pos), ec);
    pos += n;
    if (ec && ec != http::error::need_more) {
      answersFramed_ = false;
      return bytes.size();
    }
    if (answer_->is_done()) {
      // An interim answer (1xx) comes before the request's own.
      if (answer_->status >= 200) unanswered_.pop_front();
      answer_.reset();
      if (refusal_ && unanswered_.empty()) return pos > heldBefore ? pos - heldBefore : 0;
    } else if (ec || n == 0) {
      break;
    }
  }
  answerHeld_.assign(work.substr(pos));
  if (answerHeld_.size() > kMaxAnswerHeld) {
    answerHeld_.clear();
    answersFramed_ = false;
  }
  shrink(answerHeld_);
  return bytes.size();
}

void RequestGate::advance() {
  std::size_t pos = 0;  // consumed of held_
  while (pos < held_.size() && !refusal_) {
    std::string_view rest = std::string_view(held_).substr(pos);
    if (opaque_) {
      out_.append(rest);
      pos = held_.size();
    } else if (parser_) {
      std::size_t n = putBody(rest);
      out_.append(rest.substr(0, n));
      pos += n;
      if (parser_ && n < rest.size()) break;  // the rest of a chunk's framing is still coming
    } else {
      std::size_t n = takeHead(rest, pos == 0 ? scanned_ : 0);
      if (n == 0) {
        if (!refusal_) scanned_ = rest.size() < 3 ? 0 : rest.size() - 3;
        break;
      }
      pos += n;
      scanned_ = 0;
    }
  }
  held_.erase(0, pos);
}

// The head at the start of bytes, if it is all there: checked, and then
// passed on. Returns its length, or 0 while it is still coming (or when
// it was refused).
std::size_t RequestGate::takeHead(std::string_view bytes, std::size_t scanFrom) {
  std::size_t from = scanFrom;
  std::size_t crlf = bytes.find("\r\n\r\n", from), lf = bytes.find("\n\n", from);
  std::size_t length = 0;
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    length = crlf + 4;
  } else if (lf != std::string_view::npos) {
    length = lf + 2;  // refused below: heads end their lines in CRLF
  }
  // Too large whether the head's end came in this read or is still to
  // come: the answer must not depend on how the bytes were cut.
  if (length > rules_.maxHead || (length == 0 && bytes.size() > rules_.maxHead)) {
    refusal_ = ErrorResponse(431, "Request Header Fields Too Large", "Request head too large");
    return 0;
  }
  if (length == 0) return 0;
  auto parser = std::make_unique<HeadParser>();
  parser->header_limit(static_cast<std::uint32_t>(rules_.maxHead));
  parser->body_limit(boost::none);
  beast::error_code ec;
  parser->put(asio::buffer(bytes.data(), length), ec);
  if (ec || !parser->is_header_done()) {
    refusal_ = BadRequestResponse(ec ? ec.message() : "incomplete head");
    return 0;
  }
  if (std::string why = check(*parser); !why.empty()) {
    refusal_ = std::move(why);
    return 0;
  }
  out_.append(bytes.substr(0, length));
  unanswered_.push_back(parser->Method() == http::verb::head);
  parser_ = std::move(parser);
  if (parser_->is_done()) finishMessage();
  return length;
}

std::string RequestGate::check(const HeadParser& head) const {
  if (!head.Host() || head.Host()->empty()) return BadRequestResponse("no Host header");
  std::string host = HostOfHeader(*head.Host());
  if (HostUrl(rules_.ports, rules_.protocol, host) != rules_.url) return MisdirectedResponse(host);
  if (rules_.authDigest.empty()) return {};
  std::optional<std::string> credentials;
  if (head.Authorization()) credentials = BasicCredentials(*head.Authorization());
  if (!credentials || !SameDigest(Digest(*credentials), rules_.authDigest)) return UnauthorizedResponse();
  return {};
}

}  // namespace holvo::server
