// The inspector's body formatters: a message body under the content type
// its header names (JSON and XML are checked for well-formedness, forms
// parsed into fields), the type sniffed for a body that names none, and
// the record that carries the body to the page, written as JSON.
//
// Input: one byte that picks the Content-Type (and bit 7: the body was cut
// at capture), then the body.
#include <boost/json/parse.hpp>

#include "client/views/web/body.h"
#include "client/views/web/form.h"
#include "client/views/web/serialize.h"
#include "client/views/web/sniff.h"
#include "support/drive.h"

namespace {

using namespace holvo;
namespace web = holvo::client::views::web;

constexpr std::string_view kTypes[] = {
    "",
    "application/json",
    "application/json; charset=utf-8",
    "text/xml",
    "application/xml ; charset=UTF-8",
    "application/x-www-form-urlencoded",
    "application/x-www-form-urlencoded;charset=utf-8",
    "text/html; charset=utf-8",
    "text/plain",
    "image/png",
    " application/json",
    ";",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::Bytes(data, size);
  std::uint8_t pick = fuzz::TakeByte(body);
  bool truncated = pick & 0x80;
  std::string_view type = kTypes[(pick & 0x7f) % std::size(kTypes)];

  proto::Header header;
  if (!type.empty()) header["Content-Type"] = {std::string(type)};
  web::SerializedBody made = web::makeBody(header, body, truncated);
  if (made.Length != static_cast<std::int64_t>(body.size())) fuzz::Fail("the body's length is wrong");
  if (made.Text.Join() != body) fuzz::Fail("the body's bytes changed");
  if (made.ErrorOffset > static_cast<std::int64_t>(body.size()) + 1) fuzz::Fail("an error offset beyond the body");

  std::string sniffed = web::DetectContentType(body);
  if (sniffed.empty()) fuzz::Fail("no content type sniffed");
  (void)web::QueryUnescape(body);

  // The record as the page gets it: the text must be JSON, whatever the body.
  web::SerializedTxn txn;
  txn.Id = "fuzz";
  txn.Req.MethodPath = "POST /";
  txn.Req.Header = std::make_shared<const proto::Header>(header);
  txn.Req.Params = web::ParseQuery(body).value;
  txn.Req.Body = std::move(made);
  txn.Resp.Header = txn.Req.Header;
  txn.Resp.Body = web::makeBody(header, body, truncated);
  std::string json = web::ToJson(txn);
  boost::system::error_code ec;
  (void)boost::json::parse(json, ec);
  if (ec) fuzz::Fail("a record is not JSON: " + ec.message());
  return 0;
}
