/*
 * Checks the JSON form of the messages in both directions, with no connection involved. Pack is
 * held to literal strings, and the decoding tests then use Pack to state the record they expect,
 * so a fault in Pack can show up in them as well. Unpack chooses the record from the type in the
 * envelope, while UnpackInto fills the record the caller brings. TypeMap and Describe are checked
 * on their own.
 */
#include "msg/msg.h"
#include "msg/unpack.h"

#include <gtest/gtest.h>

namespace holvo::msg {
namespace {

TEST(Pack, WritesEveryMemberInOrderWithoutWhiteSpace) {
  struct Case {
    Message m;
    std::string json;
  };
  const Case cases[] = {
      {Ping{}, R"({"Type":"Ping","Payload":{}})"},
      {Pong{}, R"({"Type":"Pong","Payload":{}})"},
      {ReqProxy{}, R"({"Type":"ReqProxy","Payload":{}})"},
      {ReqTunnel{},
       R"({"Type":"ReqTunnel","Payload":{"Category":"","ReqId":"","Protocol":"","Hostname":"","Subdomain":"",)"
       R"("HttpAuth":"","RemotePort":0}})"},
      {ReqTunnel{"c", "r1", "tcp", "h", "s", "u:p", 65535},
       R"({"Type":"ReqTunnel","Payload":{"Category":"c","ReqId":"r1","Protocol":"tcp","Hostname":"h",)"
       R"("Subdomain":"s","HttpAuth":"u:p","RemotePort":65535}})"},
      {Auth{"2", "3.0", "<me>", "a&b", "linux", "amd64", "\xff"},
       R"({"Type":"Auth","Payload":{"Version":"2","MmVersion":"3.0","User":"\u003cme\u003e","Password":"a\u0026b",)"
       R"("OS":"linux","Arch":"amd64","ClientId":"\ufffd"}})"},
      {AuthResp{"2", "3.0", "id", "bad"},
       R"({"Type":"AuthResp","Payload":{"Version":"2","MmVersion":"3.0","ClientId":"id","Error":"bad"}})"},
      {AuthResp{"2", "3.0", "id", "", "tok"},
       R"({"Type":"AuthResp","Payload":{"Version":"2","MmVersion":"3.0","ClientId":"id","Error":"","MuxToken":"tok"}})"},
      {RegMux{"id", "tok"}, R"({"Type":"RegMux","Payload":{"ClientId":"id","MuxToken":"tok"}})"},
      {NewTunnel{"r", "http://x", "http", ""},
       R"({"Type":"NewTunnel","Payload":{"ReqId":"r","Url":"http://x","Protocol":"http","Error":""}})"},
      {RegProxy{"id"}, R"({"Type":"RegProxy","Payload":{"ClientId":"id"}})"},
      {StartProxy{"tcp://x:1", "1.2.3.4:5"},
       R"({"Type":"StartProxy","Payload":{"Url":"tcp://x:1","ClientAddr":"1.2.3.4:5"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Pack(c.m), c.json);
}

TEST(TypeMap, HoldsTheTypesInRegistrationOrderAndMakesEmptyRecords) {
  std::vector<std::string> names;
  for (const auto& t : TypeMap()) {
    names.emplace_back(t.name);
    Message m = t.make();
    EXPECT_EQ(TypeName(m), t.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Auth", "AuthResp", "ReqTunnel", "NewTunnel", "RegProxy", "ReqProxy",
                                              "StartProxy", "Ping", "Pong", "RegMux"}));
  // Index 2 is ReqTunnel in the order checked above. A made record must start with port 0, not
  // with an indeterminate value.
  EXPECT_EQ(std::get<ReqTunnel>(TypeMap()[2].make()).RemotePort, 0);
}

TEST(Describe, ShowsFieldValuesInOrder) {
  EXPECT_EQ(Describe(NewTunnel{"r", "http://x", "http", ""}), "&{r http://x http }");
  // An empty field keeps its separating space, so positions can be counted: two spaces before tcp
  // for Category and ReqId, four after it around the three empty fields before 8080.
  EXPECT_EQ(Describe(ReqTunnel{"", "", "tcp", "", "", "", 8080}), "&{  tcp    8080}");
  EXPECT_EQ(Describe(ReqProxy{}), "&{}");
  // An extension shows only when set, as it is written.
  EXPECT_EQ(Describe(AuthResp{"2", "3.0", "id", ""}), "&{2 3.0 id }");
  EXPECT_EQ(Describe(AuthResp{"2", "3.0", "id", "", "t"}), "&{2 3.0 id  t}");
}

// Decoding as the server's messages need it. `want` is the message packed
// again (empty when none is expected); `err` a part of the error (empty for
// none).
TEST(Unpack, DecodesLeniently) {
  struct Case {
    std::string body, want, err;
  };
  // Accepted: field names in any case, unknown fields, null for a field, and a repeated field,
  // where the last one wins. Refused: a missing payload, text after the envelope, and a value of
  // the wrong kind, with an error that names record and field. RemotePort takes whole numbers up
  // to 65535; 65536, -1, 80.5 and "80" all fail.
  const Case cases[] = {
      {R"({"Type":"NewTunnel","Payload":{"url":"u","REQID":"r","protocol":"http"}})",
       Pack(NewTunnel{"r", "u", "http", ""}), ""},
      {R"({"type":"RegProxy","payload":{"ClientId":"c","Extra":[1,{"a":2}],"Url":"x"}})", Pack(RegProxy{"c"}), ""},
      {R"({"Type":"StartProxy","Payload":{"Url":null,"ClientAddr":"a"}})", Pack(StartProxy{"", "a"}), ""},
      {R"({"Type":"StartProxy","Payload":{"Url":"first","url":"second"}})", Pack(StartProxy{"second", ""}), ""},
      {R"({"Type":"ReqTunnel","Payload":{"RemotePort":65535}})", Pack(ReqTunnel{"", "", "", "", "", "", 65535}), ""},
      {" {\"Payload\":{},\"Type\":\"Ping\"}\n", Pack(Ping{}), ""},
      {R"({"Type":"AuthResp","Payload":{"Error":"caf\u00e9 \ud83d\ude00"}})",
       Pack(AuthResp{"", "", "", "caf\xc3\xa9 \xf0\x9f\x98\x80"}), ""},
      {R"({"Type":"Ping","Payload":null})", "", ""},
      {R"({"Type":"ping","Payload":{}})", "", "Unsupported message type ping"},
      {R"({"Payload":{}})", "", "Unsupported message type "},
      {"null", "", "Unsupported message type "},
      {R"({"Type":"Ping"})", "", "json:"},
      {"", "", "json:"},
      {"{", "", "json:"},
      {R"({"Type":"Ping","Payload":{}} x)", "", "json:"},
      {"[]", "", "json:"},
      {R"({"Type":7,"Payload":{}})", "", "json:"},
      {R"({"Type":"Ping","Payload":[]})", "", "json:"},
      {R"({"Type":"Ping","Payload":"x"})", "", "json:"},
      {R"({"Type":"StartProxy","Payload":{"Url":5}})", "", "StartProxy.Url"},
      {R"({"Type":"StartProxy","Payload":{"Url":{}}})", "", "StartProxy.Url"},
      {R"({"Type":"ReqTunnel","Payload":{"RemotePort":"80"}})", "", "ReqTunnel.RemotePort"},
      {R"({"Type":"ReqTunnel","Payload":{"RemotePort":-1}})", "", "ReqTunnel.RemotePort"},
      {R"({"Type":"ReqTunnel","Payload":{"RemotePort":65536}})", "", "ReqTunnel.RemotePort"},
      {R"({"Type":"ReqTunnel","Payload":{"RemotePort":80.5}})", "", "ReqTunnel.RemotePort"},
      {R"({"Type":"ReqTunnel","Payload":{"RemotePort":true}})", "", "ReqTunnel.RemotePort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto [m, err] = Unpack(c.body);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    }
    if (c.want.empty()) {
      // Success without a message is the null payload. After an error m is not looked at, since a
      // record with one bad field may still be handed back.
      if (!err) {
        EXPECT_FALSE(m.has_value());
      }
    } else {
      // ASSERT rather than EXPECT: it leaves the test before an empty optional is dereferenced.
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(Pack(*m), c.want);
    }
  }
}

TEST(UnpackInto, FillsTheCallersRecordWhateverTheType) {
  StartProxy sp{"old", "keep"};
  EXPECT_FALSE(UnpackInto(R"({"Type":"NewTunnel","Payload":{"ReqId":"r","Url":"new"}})", sp));
  EXPECT_EQ(sp.Url, "new");
  EXPECT_EQ(sp.ClientAddr, "keep");

  // A null payload leaves the record as it was; an unknown or absent type is
  // not looked at.
  AuthResp ar{"2", "3.0", "id", ""};
  EXPECT_FALSE(UnpackInto(R"({"Type":"AuthResp","Payload":null})", ar));
  EXPECT_FALSE(UnpackInto(R"({"Payload":{"Error":"e"}})", ar));
  EXPECT_EQ(Pack(ar), Pack(AuthResp{"2", "3.0", "id", "e"}));

  // A payload that is absent is an error, unlike one that is null.
  EXPECT_TRUE(UnpackInto(R"({"Type":"AuthResp"})", ar));
  EXPECT_TRUE(UnpackInto("", ar));
  ReqTunnel rt;
  // The bad port comes first, yet ReqId behind it is still filled: decoding goes on past a field
  // that fails and reports the error at the end. A caller that gets an error may therefore find
  // its record partly changed.
  util::Error err = UnpackInto(R"({"Type":"ReqTunnel","Payload":{"RemotePort":-5,"ReqId":"still"}})", rt);
  EXPECT_NE(err.Message().find("RemotePort"), std::string::npos) << err.Message();
  EXPECT_EQ(rt.ReqId, "still");
}

}  // namespace
}  // namespace holvo::msg
