// RequestGate: the visitor-to-client direction of an http or https
// tunnel, framed request by request. Every request head on a visitor's
// connection is checked before any of it goes on (its Host must name the
// connection's tunnel, and its credentials must be the tunnel's when it
// asks for them), not only the first: a keep-alive or pipelined request
// could otherwise reach the service without credentials, or reach this
// tunnel while naming another. Bodies (Content-Length or chunked) pass
// through unchanged as they come; only their framing is followed. After a
// request that upgrades the connection (Upgrade, CONNECT) the bytes are
// no longer HTTP and pass unchecked: that request was checked, and
// everything after it goes to the same tunnel.
//
// The answers coming back are framed as well, response by response, so
// that a refusal reaches the visitor only after the answers to the
// requests that passed before it: a pipelining visitor loses none of
// them. Answers that cannot be followed (bytes no request asked for, a
// response that does not parse) pass on unframed, as they came; a refusal
// then goes out at once.
#pragma once

#include <boost/container/devector.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/hosts.h"

namespace holvo::server {

class HeadParser;

struct GateRules {
  GateRules() = default;
  std::string url;         // of the tunnel
  std::string protocol;    // "http" or "https": the front the visitor came in by
  std::string authDigest;  // empty: the tunnel wants no credentials
  PublicPorts ports;
  std::size_t maxHead = 0;
};

class RequestGate {
 public:
  explicit RequestGate(GateRules rules);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // Takes the next bytes read from the visitor; returns those that may go
  // on to the client now, in order. The view is valid until the next
  // call. Bytes of a head not yet complete are held back until it is and
  // has been checked; a refused head and everything after it never go on.
  std::string_view Feed(std::string_view bytes);
  // Feed for the bytes read with the connection's first head, which the
  // front parsed already (head: given those headLength bytes, its header
  // done) and checked as this gate would, so that it is not parsed again.
  // The first call, if made.
  std::string_view FeedParsed(std::unique_ptr<HeadParser> head, std::size_t headLength, std::string_view bytes);

  // Once a request failed its check: the whole response to answer it
  // with (400, 401, 421 or 431), after which the connection closes.
  const std::optional<std::string>& Refusal() const { return refusal_; }

  // Takes the next bytes of the client's answers; returns how many of
  // them, from the start, may go on to the visitor: all of them, except
  // once a request was refused, when the answers owed end within them.
  std::size_t Answer(std::string_view bytes);
  // Whether answers to requests that passed are still to come. After a
  // refusal they go first; the refusal follows once none is owed.
  bool Owed() const { return answersFramed_ && !unanswered_.empty(); }

 private:
  struct AnswerParser;

  // Consumes what it can of held_; appends what may go on to out_.
  void advance();
  std::size_t takeHead(std::string_view bytes, std::size_t scanFrom);
  // Feeds body bytes to the parser; returns how many it took (all of the
  // body's that it could frame, never a byte past the body's end).
  std::size_t putBody(std::string_view bytes);
  void finishMessage();
  // The response that refuses the request, or empty when it passes.
  std::string check(const HeadParser& head) const;

  const GateRules rules_;
  std::unique_ptr<HeadParser> parser_;  // of the request whose body is coming; null between requests
  bool opaque_ = false;
  std::string held_;  // read, not yet consumed
  std::string out_;
  std::size_t scanned_ = 0;  // of held_, for the end of a head
  std::optional<std::string> refusal_;

  // Of the answers: for each request that passed and is not yet answered
  // in full, whether it was a HEAD (its answer has no body). A devector
  // allocates nothing until the first request, where a deque allocates
  // half a KiB for every gate, held for the visitor's whole life.
  boost::container::devector<bool> unanswered_;
  std::unique_ptr<AnswerParser> answer_;  // of the answer coming; null between answers
  std::string answerHeld_;  // answer bytes passed on but not yet parsed (a head or a chunk line cut short)
  bool answersFramed_ = true;
};

}  // namespace holvo::server
