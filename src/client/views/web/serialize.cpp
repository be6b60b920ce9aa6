/*
 * Writes transaction records and the page's payload as JSON in two passes over the same writer
 * functions. The first pass leaves the Base64 texts empty and so measures everything else; the
 * lengths of those texts are added, the buffer is reserved, and the second pass encodes the
 * captured bytes straight into it. The Texts value passed down from ToJson and PayloadJson tells
 * the writers which pass they are in. The records must not change between the passes, and the
 * bytes they point to must stay alive until the end.
 */
#include "client/views/web/serialize.h"

#include "util/base64.h"
#include "util/json.h"

namespace holvo::client::views::web {

std::string CapturedBytes::Join() const {
  std::string out;
  out.reserve(size());
  // The result is a full copy, so it may outlive owner, which the body view may not.
  out.append(head).append(body).append(tail);
  return out;
}

std::string CapturedBytes::Base64() const {
  std::string out(util::Base64Length(size()), '\0');
  // The three pieces are encoded as one run of bytes. Encoded one by one, a piece whose length is
  // no multiple of 3 would break the text at its end.
  util::Base64EncodeTo(out.data(), {head, body, tail});
  return out;
}

namespace {
std::size_t decodedLength(const SerializedBody& b) { return b.Decoded ? util::Base64Length(b.Decoded->Bytes.size()) : 0; }
}  // namespace

std::size_t TextsLength(const SerializedRequest& r) {
  // Counts exactly the texts that writeBody and writeBytes leave empty when measuring, so a new
  // Base64 member must be added here too. Body bytes count in Raw and again in Text: 300 raw bytes
  // with a body of 90 make 400 + 120 = 520 characters.
  return util::Base64Length(r.Raw.size()) + util::Base64Length(r.Body.Text.size()) + decodedLength(r.Body);
}

std::size_t TextsLength(const SerializedResponse& r) {
  // Before the response arrives its pieces are empty and this is 0.
  return util::Base64Length(r.Raw.size()) + util::Base64Length(r.Body.Text.size()) + decodedLength(r.Body);
}

namespace {

// A query's values or a message's fields: names in byte order.
template <class NamedValues>
void writeValues(util::JsonWriter& w, const NamedValues& values) {
  w.BeginObject();
  for (const auto& [name, list] : values) {
    w.Key(name).BeginArray();
    // A name with no values still appears, with an empty array.
    for (const auto& v : list) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

// The large members of a record are its Base64 texts, which JSON writes
// as they are (no character of theirs is escaped), encoded in place from
// the captured bytes. Writing a record with them left empty, plus their
// lengths, gives its length before it is written, so the text is built in
// one allocation of its size.
enum class Texts { kWritten, kLeftEmpty };

void writeBytes(util::JsonWriter& w, const CapturedBytes& b, Texts texts) {
  std::size_t n = texts == Texts::kWritten ? util::Base64Length(b.size()) : 0;
  // PlainString makes room for n characters and the callback fills them in place, so n must be the
  // exact encoded length. With n at 0 there is nothing to fill.
  w.PlainString(n, [&](char* at) {
    if (n > 0) util::Base64EncodeTo(at, {b.head, b.body, b.tail});
  });
}

std::size_t textsLength(const SerializedTxn& t) { return TextsLength(t.Req) + TextsLength(t.Resp); }

void writeBody(util::JsonWriter& w, const SerializedBody& b, Texts texts) {
  w.BeginObject();
  w.Key("RawContentType").String(b.RawContentType);
  w.Key("ContentType").String(b.ContentType);
  w.Key("Text");
  writeBytes(w, b.Text, texts);
  w.Key("Length").Int(b.Length);
  w.Key("Error").String(b.Error);
  w.Key("ErrorOffset").Int(b.ErrorOffset);
  w.Key("Form");
  // No form is null, while a form without fields is an empty object, so the page can tell them
  // apart.
  if (b.Form) {
    writeValues(w, *b.Form);
  } else {
    w.Null();
  }
  w.Key("Truncated").Bool(b.Truncated);
  w.Key("Decoded");
  if (b.Decoded) {
    const auto& d = *b.Decoded;
    std::size_t n = texts == Texts::kWritten ? util::Base64Length(d.Bytes.size()) : 0;
    w.BeginObject();
    w.Key("Encoding").String(d.Encoding);
    w.Key("Text").PlainString(n, [&](char* at) {
      if (n > 0) util::Base64EncodeTo(at, {d.Bytes});
    });
    // Length counts decoded bytes, not characters of Text: 300 bytes give Length 300 and a Text of
    // 400 characters. It is written in full when measuring too, so its digits are counted.
    w.Key("Length").Uint(d.Bytes.size());
    w.Key("Binary").Bool(d.Binary);
    w.Key("Truncated").Bool(d.Truncated);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

// The wrapper's own fields that the page sees: the HTTP wrapper shows its
// hub (which writes as an empty object), the TCP wrapper nothing.
void writeProtocol(util::JsonWriter& w, const proto::ProtocolPtr& p) {
  if (!p) {
    w.Null();
    return;
  }
  w.BeginObject();
  if (p->GetName() == "http") w.Key("Txns").BeginObject().EndObject();
  w.EndObject();
}

void writeTunnel(util::JsonWriter& w, const mvc::Tunnel& t) {
  w.BeginObject();
  w.Key("PublicUrl").String(t.PublicUrl);
  w.Key("Protocol");
  writeProtocol(w, t.Protocol);
  w.Key("LocalAddr").String(t.LocalAddr);
  w.EndObject();
}

void writeTxn(util::JsonWriter& w, const SerializedTxn& t, Texts texts) {
  w.BeginObject();
  w.Key("Id").String(t.Id);
  w.Key("Duration").Int(t.Duration);
  w.Key("Start").Int(t.Start);
  w.Key("ConnCtx").BeginObject();
  w.Key("Tunnel");
  writeTunnel(w, t.ConnCtx.Tunnel);
  w.Key("ClientAddr").String(t.ConnCtx.ClientAddr);
  w.Key("Replay").Bool(t.ConnCtx.Replay);
  w.EndObject();

  w.Key("Req").BeginObject();
  w.Key("Raw");
  writeBytes(w, t.Req.Raw, texts);
  w.Key("MethodPath").String(t.Req.MethodPath);
  w.Key("Params");
  writeValues(w, t.Req.Params);
  w.Key("Header");
  // A request without a header writes an empty object, where a response without one writes null.
  writeValues(w, t.Req.Header ? *t.Req.Header : proto::Header{});
  w.Key("Body");
  writeBody(w, t.Req.Body, texts);
  w.Key("Binary").Bool(t.Req.Binary);
  w.EndObject();

  w.Key("Resp").BeginObject();
  w.Key("Raw");
  writeBytes(w, t.Resp.Raw, texts);
  w.Key("Status").String(t.Resp.Status);
  w.Key("Header");
  // Resp is written even before there is a response, with empty members; the null Header is what
  // marks it as not arrived.
  if (t.Resp.Header) {
    writeValues(w, *t.Resp.Header);
  } else {
    w.Null();
  }
  w.Key("Body");
  writeBody(w, t.Resp.Body, texts);
  w.Key("Binary").Bool(t.Resp.Binary);
  w.EndObject();
  w.EndObject();
}

void writePayload(util::JsonWriter& w, const std::vector<const SerializedTxn*>& txns,
                  const std::vector<mvc::Tunnel>& tunnels, Texts texts) {
  w.BeginObject();
  w.Key("Txns").BeginArray();
  // Records come out in the caller's order, and every pointer must be non-null.
  for (const auto* t : txns) writeTxn(w, *t, texts);
  w.EndArray();
  w.Key("UiState").BeginObject();
  w.Key("Tunnels").BeginArray();
  for (const auto& t : tunnels) writeTunnel(w, t);
  w.EndArray();
  w.EndObject();
  w.EndObject();
}

}  // namespace

std::string ToJson(const SerializedTxn& txn) {
  util::JsonWriter sized;
  writeTxn(sized, txn, Texts::kLeftEmpty);
  util::JsonWriter w;
  // If the rest measures 900 characters and the Base64 texts 400, 1300 are reserved, and the
  // second pass need not grow the buffer and copy large texts again.
  w.Reserve(sized.Text().size() + textsLength(txn));
  writeTxn(w, txn, Texts::kWritten);
  return w.Take();
}

std::string PayloadJson(const std::vector<const SerializedTxn*>& txns,
                        const std::vector<mvc::Tunnel>& tunnels) {
  util::JsonWriter sized;
  writePayload(sized, txns, tunnels, Texts::kLeftEmpty);
  std::size_t length = sized.Text().size();
  // The payload is measured once as a whole, and then each record's texts are added, so one
  // reservation covers all the records.
  for (const auto* t : txns) length += textsLength(*t);
  util::JsonWriter w;
  w.Reserve(length);
  writePayload(w, txns, tunnels, Texts::kWritten);
  return w.Take();
}

}  // namespace holvo::client::views::web
