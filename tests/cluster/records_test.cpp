/*
 * Checks that client and tunnel records come back whole from their JSON text, that text which is
 * malformed or lacks a needed field decodes to nothing, and that a client's key is a repeatable
 * 64-character digest.
 */
#include "cluster/records.h"

#include <gtest/gtest.h>

#include "cluster/directory.h"

namespace holvo::cluster {
namespace {

TEST(ClusterRecords, ValuesSurviveTheirJsonAndBrokenOnesAreNobodys) {
  // The explicit length of 4 keeps the leading NUL, at which a plain literal would end; 0xff is
  // not valid UTF-8, and the quote and backslash need escaping in JSON.
  std::string digest("\x00\xff\"\\", 4);
  auto client = DecodeClient(EncodeClient({"node-a", digest}));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->node, "node-a");
  EXPECT_EQ(client->tokenDigest, digest);
  auto tunnel = DecodeTunnel(EncodeTunnel({"key", "https", digest, R"("web" "https" "" "" 0)"}));
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_EQ(tunnel->authDigest, digest);
  EXPECT_EQ(tunnel->request, R"("web" "https" "" "" 0)");
  // A record written without a request is still its client's.
  auto bare = DecodeTunnel(R"({"client":"k","protocol":"http","auth":""})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->client, "k");
  EXPECT_EQ(bare->request, "");

  for (const char* bad : {"", "{}", "[]", R"({"node":"a"})", R"({"node":1,"token":""})",
                          R"({"node":"a","token":"not base64"})"}) {
    EXPECT_FALSE(DecodeClient(bad).has_value()) << bad;
  }
  // A missing auth is refused, whereas the missing request above decodes as empty.
  EXPECT_FALSE(DecodeTunnel(R"({"client":"k","protocol":"http"})").has_value());
}

TEST(ClusterRecords, AClientKeyIsADigestOfTheIdNotTheId) {
  std::string key = ClientKey("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key, ClientKey("0123456789abcdef0123456789abcdef"));
  EXPECT_NE(key, ClientKey("0123456789abcdef0123456789abcdee"));
}

}  // namespace
}  // namespace holvo::cluster
