#include "client/views/web/serialize.h"

#include "util/json.h"

namespace holvo::web {
namespace {

void writeValues(util::JsonWriter& w, const std::map<std::string, std::vector<std::string>>& values) {
  w.BeginObject();
  for (const auto& [name, list] : values) {
    w.Key(name).BeginArray();
    for (const auto& v : list) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

void writeBody(util::JsonWriter& w, const SerializedBody& b) {
  w.BeginObject();
  w.Key("RawContentType").String(b.RawContentType);
  w.Key("ContentType").String(b.ContentType);
  w.Key("Text").String(b.Text);
  w.Key("Length").Int(b.Length);
  w.Key("Error").String(b.Error);
  w.Key("ErrorOffset").Int(b.ErrorOffset);
  w.Key("Form");
  if (b.Form) {
    writeValues(w, *b.Form);
  } else {
    w.Null();
  }
  w.Key("Truncated").Bool(b.Truncated);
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

void writeTxn(util::JsonWriter& w, const SerializedTxn& t) {
  w.BeginObject();
  w.Key("Id").String(t.Id);
  w.Key("Duration").Int(t.Duration);
  w.Key("Start").Int(t.Start);
  w.Key("ConnCtx").BeginObject();
  w.Key("Tunnel");
  writeTunnel(w, t.ConnCtx.Tunnel);
  w.Key("ClientAddr").String(t.ConnCtx.ClientAddr);
  w.EndObject();

  w.Key("Req").BeginObject();
  w.Key("Raw").String(t.Req.Raw);
  w.Key("MethodPath").String(t.Req.MethodPath);
  w.Key("Params");
  writeValues(w, t.Req.Params);
  w.Key("Header");
  writeValues(w, t.Req.Header);
  w.Key("Body");
  writeBody(w, t.Req.Body);
  w.Key("Binary").Bool(t.Req.Binary);
  w.EndObject();

  w.Key("Resp").BeginObject();
  w.Key("Raw").String(t.Resp.Raw);
  w.Key("Status").String(t.Resp.Status);
  w.Key("Header");
  if (t.Resp.Header) {
    writeValues(w, *t.Resp.Header);
  } else {
    w.Null();
  }
  w.Key("Body");
  writeBody(w, t.Resp.Body);
  w.Key("Binary").Bool(t.Resp.Binary);
  w.EndObject();
  w.EndObject();
}

}  // namespace


std::string ToJson(const SerializedTxn& txn) {
  util::JsonWriter w;
  writeTxn(w, txn);
  return w.Take();
}

std::string TunnelJson(const mvc::Tunnel& tunnel) {
  util::JsonWriter w;
  writeTunnel(w, tunnel);
  return w.Take();
}

std::string PayloadJson(const std::vector<const SerializedTxn*>& txns,
                        const std::vector<mvc::Tunnel>& tunnels) {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("Txns").BeginArray();
  for (const auto* t : txns) writeTxn(w, *t);
  w.EndArray();
  w.Key("UiState").BeginObject();
  w.Key("Tunnels").BeginArray();
  for (const auto& t : tunnels) writeTunnel(w, t);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace holvo::web
