// The visitor-to-client direction of an http tunnel in holvod, framed
// request by request: every head is checked (Host, credentials), bodies
// pass as they come. Whatever the bytes and however they are cut:
// - what goes on is the visitor's bytes unchanged, a prefix of them;
// - the same bytes cut differently give the same result (where a body turns
//   out malformed, how much of it went on before the fault showed may
//   differ: those are body bytes of a request that passed its check);
// - a refusal is a whole response with one of the gate's statuses;
// - of the client's answers, what goes on to the visitor is a prefix of
//   them, the same however they are cut.
//
// Input: one byte of options (bit 0: the tunnel wants credentials; the rest
// seed where the bytes are cut), then the visitor's bytes, then, after two
// 0xff bytes, the client's answers.
#include <string>

#include "server/request_gate.h"
#include "server/secret.h"
#include "support/drive.h"

namespace {

using namespace holvo;

server::GateRules rules(bool wantsCredentials) {
  server::GateRules r;
  r.url = "http://demo.localhost:8080";
  r.protocol = "http";
  if (wantsCredentials) r.authDigest = server::Digest("user:pass");
  r.ports = server::PublicPorts{"localhost", 8080, 8443};
  r.maxHead = 2048;  // small, so that inputs of a few KiB reach it
  return r;
}

struct Outcome {
  std::string passed;
  std::optional<std::string> refusal;
};

Outcome feed(bool wantsCredentials, const std::vector<std::string_view>& pieces) {
  server::RequestGate gate(rules(wantsCredentials));
  Outcome out;
  for (std::string_view piece : pieces) {
    out.passed += gate.Feed(piece);
    if (gate.Refusal()) break;
  }
  out.refusal = gate.Refusal();
  return out;
}

// What of the answers goes on to the visitor after the requests.
std::string answer(bool wantsCredentials, std::string_view requests, const std::vector<std::string_view>& pieces) {
  server::RequestGate gate(rules(wantsCredentials));
  gate.Feed(requests);
  std::string passed;
  for (std::string_view piece : pieces) {
    std::size_t n = gate.Answer(piece);
    if (n > piece.size()) fuzz::Fail("the gate passed more answer bytes than it was given");
    passed += piece.substr(0, n);
    if (n < piece.size()) break;
  }
  return passed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzz::Bytes(data, size);
  std::uint8_t options = fuzz::TakeByte(bytes);
  bool wantsCredentials = options & 1;
  std::string_view answers;
  if (std::size_t marker = bytes.find("\xff\xff"); marker != std::string_view::npos) {
    answers = bytes.substr(marker + 2);
    bytes = bytes.substr(0, marker);
  }

  Outcome whole = feed(wantsCredentials, {bytes});
  Outcome cut = feed(wantsCredentials, fuzz::Split(bytes, options >> 1, 1 + (options >> 1) % 32));

  if (!bytes.starts_with(whole.passed)) fuzz::Fail("the gate changed the visitor's bytes");
  if (!bytes.starts_with(cut.passed)) fuzz::Fail("the gate changed the visitor's bytes, cut in pieces");
  if (!whole.refusal && whole.passed != cut.passed)
    fuzz::Fail("the same bytes cut differently passed differently");
  if (whole.refusal != cut.refusal) fuzz::Fail("the same bytes cut differently were refused differently");
  if (whole.refusal) {
    static const char* const kStatuses[] = {"HTTP/1.1 400 ", "HTTP/1.1 401 ", "HTTP/1.1 421 ",
                                            "HTTP/1.1 431 "};
    bool known = false;
    for (const char* status : kStatuses) known = known || whole.refusal->starts_with(status);
    if (!known) fuzz::Fail("a refusal with an unexpected status: " + whole.refusal->substr(0, 40));
  }
  if (!answers.empty()) {
    std::string wholeAnswers = answer(wantsCredentials, bytes, {answers});
    std::string cutAnswers = answer(wantsCredentials, bytes, fuzz::Split(answers, options >> 1, 1 + (options >> 2) % 32));
    if (!answers.starts_with(wholeAnswers)) fuzz::Fail("the gate changed the client's answers");
    if (wholeAnswers != cutAnswers) fuzz::Fail("the same answers cut differently passed differently");
  }
  return 0;
}
