#include "client/views/web/serialize.h"

#include <gtest/gtest.h>

#include "util/base64.h"
#include "client/views/web/body.h"
#include "client/views/web/page.h"
#include "proto/http.h"

namespace holvo::client::views::web {
namespace {

using namespace std::string_literals;

TEST(SerializedTxn, AWaitingRequestHasAnEmptyResponse) {
  SerializedTxn t;
  t.Id = "00112233aabbccdd";
  t.Start = 1700000000;
  t.ConnCtx = {{"https://a.example", std::make_shared<proto::Tcp>(), "localhost:80"}, "1.2.3.4:5"};
  t.Req.Raw.head = "GET";
  t.Req.MethodPath = "GET /<x>";
  t.Req.Header = std::make_shared<const proto::Header>(proto::Header{{"X-B", {"2"}}, {"Accept", {"a", "b"}}});
  t.Req.Body = makeBody({}, "");
  EXPECT_EQ(
      ToJson(t),
      R"({"Id":"00112233aabbccdd","Duration":0,"Start":1700000000,)"
      R"("ConnCtx":{"Tunnel":{"PublicUrl":"https://a.example","Protocol":{},"LocalAddr":"localhost:80"},)"
      R"("ClientAddr":"1.2.3.4:5","Replay":false},)"
      R"("Req":{"Raw":"R0VU","MethodPath":"GET /\u003cx\u003e","Params":{},)"
      R"("Header":{"Accept":["a","b"],"X-B":["2"]},)"
      R"("Body":{"RawContentType":"","ContentType":"","Text":"","Length":0,"Error":"","ErrorOffset":-1,)"
      R"("Form":null,"Truncated":false,"Decoded":null},"Binary":false},)"
      R"("Resp":{"Raw":"","Status":"","Header":null,)"
      R"("Body":{"RawContentType":"","ContentType":"","Text":"","Length":0,"Error":"","ErrorOffset":0,)"
      R"("Form":null,"Truncated":false,"Decoded":null},"Binary":false}})");
}

TEST(SerializedTxn, PayloadListsTxnsAndTunnels) {
  SerializedTxn a, b;
  a.Id = "a";
  b.Id = "b";
  std::vector<mvc::Tunnel> tunnels = {{"http://x.example", nullptr, "127.0.0.1:1"}};
  std::string json = PayloadJson({&a, &b}, tunnels);
  EXPECT_TRUE(json.starts_with(R"({"Txns":[{"Id":"a",)")) << json;
  EXPECT_NE(json.find(R"(},{"Id":"b",)"), std::string::npos);
  EXPECT_TRUE(json.ends_with(
      R"(],"UiState":{"Tunnels":[{"PublicUrl":"http://x.example","Protocol":null,"LocalAddr":"127.0.0.1:1"}]}})"));
  EXPECT_EQ(PayloadJson({}, {}), R"({"Txns":[],"UiState":{"Tunnels":[]}})");
}

TEST(ValidUtf8, RejectsMalformedSequences) {
  EXPECT_TRUE(ValidUtf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (std::string bad : {"\xff"s, "\xc3"s, "\xc0\xaf"s, "\xed\xa0\x80"s, "\xf4\x90\x80\x80"s, "a\x80"s}) {
    EXPECT_FALSE(ValidUtf8(bad)) << bad;
  }
}

TEST(Base64, RoundTripsAndRejectsBadInput) {
  for (std::string s : {""s, "f"s, "fo"s, "foo"s, "foob"s, "\xff\x00\x7f"s}) {
    auto back = util::Base64Decode(util::Base64Encode(s));
    EXPECT_FALSE(back.err);
    EXPECT_EQ(back.value, s);
  }
  EXPECT_EQ(util::Base64Encode("foob"), "Zm9vYg==");
  for (std::string bad : {"Zm9"s, "Zm9v!A=="s, "Zg=a"s, "Z==="s, "Zg==Zg=="s})
    EXPECT_TRUE(util::Base64Decode(bad).err) << bad;
}

TEST(RenderPage, WritesThePayloadAsAScriptStringAndDropsComments) {
  std::string tpl =
      "<html><!-- note -->\n<script>/* <!-- kept --> */ x = JSON.parse({% . %});</script>{{ a }}</html>";
  std::string payload = "{\"s\":\"a\\\"b</script>\\n\"}\n\t\x01\xe2\x80\xa8";
  auto page = RenderPage(tpl, payload);
  ASSERT_FALSE(page.err) << page.err.Message();
  EXPECT_EQ(page.value,
            "<html>\n<script>/* <!-- kept --> */ x = JSON.parse("
            R"("{\"s\":\"a\\\"b\u003c/script\u003e\\n\"}\n\t\u0001\u2028")"
            ");</script>{{ a }}</html>");
}

TEST(RenderPage, RefusesActionsItCannotFill) {
  EXPECT_TRUE(RenderPage("<html>{% .Txns %}", "{}").err);
  EXPECT_TRUE(RenderPage("<html>{% .", "{}").err);
}

}  // namespace
}  // namespace holvo::client::views::web
