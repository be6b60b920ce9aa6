// What etcd answers, as the cluster's directory reads it: a gateway answer
// of any kind, a watch message applied to the cache, and the directory's
// own values. Whatever comes, reading it gives a value or an error; a
// value the directory decodes survives being written again.
#include <string>

#include "cluster/cache.h"
#include "cluster/records.h"
#include "etcd/codec.h"
#include "support/drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvo;
  std::string_view input = fuzz::Bytes(data, size);

  if (auto client = cluster::DecodeClient(input)) {
    auto again = cluster::DecodeClient(cluster::EncodeClient(*client));
    if (!again || again->node != client->node || again->tokenDigest != client->tokenDigest)
      fuzz::Fail("a client record does not survive being written again");
  }
  if (auto tunnel = cluster::DecodeTunnel(input)) {
    auto again = cluster::DecodeTunnel(cluster::EncodeTunnel(*tunnel));
    if (!again || again->client != tunnel->client || again->protocol != tunnel->protocol ||
        again->authDigest != tunnel->authDigest)
      fuzz::Fail("a tunnel record does not survive being written again");
  }

  auto answer = etcd::ParseAnswer(input);
  if (answer.err) return 0;
  (void)etcd::DecodeRange(answer.value);
  (void)etcd::DecodeTxn(answer.value);
  auto batch = etcd::DecodeWatch(answer.value);
  if (batch.err) return 0;
  cluster::Keys keys{"/f"};
  cluster::Cache cache(keys);
  for (const auto& event : batch.value.events) {
    auto touched = cache.Apply(event);
    if (touched.kind == cluster::Cache::Touched::Kind::Tunnel) {
      auto owner = cache.Lookup(touched.name, "n");
      if (owner && owner->url != touched.name) fuzz::Fail("a lookup answered for another url");
    }
  }
  return 0;
}
