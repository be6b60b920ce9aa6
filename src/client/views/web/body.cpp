/*
 * Builds the record of a message body. makeBody() stores the bytes as they came, adds a decoded
 * copy when the Content-Encoding can be undone, and then picks a parser by media type to look at
 * the decoded bytes, or the original ones if there are none. The JSON and XML checks only report
 * whether and where parsing fails; the form parser also supplies the fields. A body that fails to
 * parse still gets its full record, with the error noted in it.
 */
#include "client/views/web/body.h"

#include <expat.h>

#include <boost/json/stream_parser.hpp>
#include <memory>
#include <optional>

#include "client/views/web/decode.h"
#include "util/format.h"
#include "util/text.h"
#include "util/utf8.h"

namespace holvo::client::views::web {
namespace {

// offset counts bytes from the body's start; -1 means that no place is known.
struct ParseFailure {
  std::string message;
  std::int64_t offset = -1;
};

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The whole body must be one JSON value; the offset is the count of bytes
// read when the error showed (the body's length when it ended too early).
std::optional<ParseFailure> checkJson(std::string_view body) {
  boost::json::parse_options options;
  // Boost.JSON stops at a depth of 32 by default, which would report valid but deeply nested JSON
  // as broken. Invalid UTF-8 is let through for the same reason: only the syntax is checked here.
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // write_some() stops after a complete value without an error, so what is left over shows as used
  // < size. For "{}x" used is 2 and the offset reported is 3.
  std::size_t used = parser.write_some(body.data(), body.size(), ec);
  if (!ec && used < body.size()) {
    // One complete value, then something that is not white space.
    return ParseFailure{"invalid character after top-level value", static_cast<std::int64_t>(used) + 1};
  }
  if (ec) return ParseFailure{ec.message(), static_cast<std::int64_t>(used) + 1};
  // Input that merely stops, such as "[1,", is no error until the parser is told that nothing more
  // comes.
  parser.finish(ec);
  if (ec) return ParseFailure{"unexpected end of JSON input", static_cast<std::int64_t>(body.size())};
  return std::nullopt;
}

// Reads XML up to the end of the first element; what follows its end tag
// is not looked at.
class XmlCheck {
 public:
  // The encoding given here overrides the one the document declares, so onDecl() has to turn down
  // other encodings itself.
  XmlCheck() : parser_(XML_ParserCreate("UTF-8"), XML_ParserFree) {
    // expat keeps this pointer for the callbacks, so the object must not be moved before Run()
    // ends.
    XML_SetUserData(parser_.get(), this);
    XML_SetElementHandler(parser_.get(), &XmlCheck::onStart, &XmlCheck::onEnd);
    XML_SetXmlDeclHandler(parser_.get(), &XmlCheck::onDecl);
  }

  std::optional<ParseFailure> Run(std::string_view body) {
    auto status = XML_Parse(parser_.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
    // The order matters: a callback that stops the parser makes XML_Parse() report an error as
    // well, so both deliberate stops are sorted out before status is read.
    if (done_) return std::nullopt;
    if (declFailure_) return ParseFailure{*declFailure_, -1};
    if (status == XML_STATUS_OK) return std::nullopt;
    auto code = XML_GetErrorCode(parser_.get());
    // No element at all, as in an empty body.
    if (code == XML_ERROR_NO_ELEMENTS && !started_) return ParseFailure{"EOF", -1};
    auto line = XML_GetCurrentLineNumber(parser_.get());
    return ParseFailure{util::Sprintf("XML syntax error on line %d: %s", static_cast<std::int64_t>(line),
                                      std::string(XML_ErrorString(code))),
                        lineOffset(body, line)};
  }

 private:
  // Where line l (from 1) begins: just after the (l-1)-th line feed.
  static std::int64_t lineOffset(std::string_view body, XML_Size line) {
    std::size_t at = 0;
    for (XML_Size l = 1; l < line; ++l) {
      auto nl = body.find('\n', at);
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    return static_cast<std::int64_t>(at);
  }

  static void XMLCALL onStart(void* self, const XML_Char*, const XML_Char**) {
    auto* c = static_cast<XmlCheck*>(self);
    c->started_ = true;
    ++c->depth_;
  }

  static void XMLCALL onEnd(void* self, const XML_Char*) {
    auto* c = static_cast<XmlCheck*>(self);
    // Depth returns to 0 only at the end tag of the outermost element: "<a><b/></a>" goes 1, 2, 1,
    // 0.
    if (--c->depth_ == 0) {
      c->done_ = true;
      XML_StopParser(c->parser_.get(), XML_FALSE);
    }
  }

  static void XMLCALL onDecl(void* self, const XML_Char* version, const XML_Char* encoding, int) {
    auto* c = static_cast<XmlCheck*>(self);
    std::string_view v = version ? version : "";
    std::string enc = util::AsciiLower(encoding ? encoding : "");
    // The version is judged first, so a declaration with both parts unsupported reports only the
    // version.
    if (!v.empty() && v != "1.0") {
      c->declFailure_ =
          util::Sprintf("xml: unsupported version %q; only version 1.0 is supported", std::string(v));
    } else if (!enc.empty() && enc != "utf-8") {
      c->declFailure_ = util::Sprintf("xml: encoding %q declared but not supported", std::string(encoding));
    } else {
      return;
    }
    XML_StopParser(c->parser_.get(), XML_FALSE);
  }

  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser_;
  bool started_ = false;
  bool done_ = false;
  int depth_ = 0;
  std::optional<std::string> declFailure_;
};

}  // namespace

SerializedBody makeBody(const proto::Header& header, std::string_view body, bool truncated,
                        std::shared_ptr<const void> owner) {
  SerializedBody b;
  // Length is the size of the body as it came; body may be pointed at the decoded bytes further
  // down.
  b.Length = static_cast<std::int64_t>(body.size());
  if (owner) {
    b.Text.body = body;
    b.Text.owner = std::move(owner);
  } else {
    b.Text.head = std::string(body);
  }
  b.ErrorOffset = -1;
  b.Truncated = truncated;
  if (auto it = header.find("Content-Type"); it != header.end() && !it->second.empty()) {
    b.RawContentType = it->second.front();
  }
  // What the parsers below look at: the decoded bytes of an encoded body.
  if (auto encoding = DecodableEncoding(header); !encoding.empty()) {
    if (auto decoded = DecodeContent(encoding, body)) {
      // Has to be worked out before the next statement moves Bytes away.
      bool binary = !util::ValidUtf8(decoded->Bytes);
      b.Decoded = SerializedBody::DecodedText{std::move(decoded->Encoding), std::move(decoded->Bytes), binary,
                                              decoded->Truncated};
      // Points into the record's own string, as decoded->Bytes has been moved from.
      body = b.Decoded->Bytes;
      // Only the local flag takes in a cut made while decoding; b.Truncated keeps telling about
      // the body as it was handed in.
      truncated = truncated || b.Decoded->Truncated;
    }
  }
  if (b.RawContentType.empty()) return b;

  std::string_view type = b.RawContentType;
  // Drops parameters: "application/json; charset=utf-8" becomes "application/json".
  type = trimBlanks(type.substr(0, type.find(';')));
  b.ContentType = std::string(type);

  std::optional<ParseFailure> failure;
  if (type == "application/x-www-form-urlencoded") {
    // Forms are parsed even when cut, and the fields are kept beside an error. ErrorOffset stays
    // -1 for them.
    auto form = ParseQuery(body);
    b.Form = std::move(form.value);
    if (form.err) b.Error = form.err.Message();
  } else if (truncated) {
    // A cut JSON or XML body would only ever fail to parse; say nothing.
  } else if (type == "text/xml" || type == "application/xml") {
    failure = XmlCheck().Run(body);
  } else if (type == "application/json") {
    failure = checkJson(body);
  }
  if (failure) {
    b.Error = failure->message;
    // For an encoded body the offset counts in the decoded bytes, not in those of Text.
    b.ErrorOffset = failure->offset;
  }
  return b;
}

}  // namespace holvo::client::views::web
