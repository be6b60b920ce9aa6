// The records that can still be replayed after they have left the page,
// by id and oldest first, within a bound on their number and on the bytes
// of their texts; the oldest go first. Dropped records are freed in
// batches on a connection loop, where their memory came from.
//
// Not synchronised: its owner guards it with the lock that guards the
// records themselves.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/views/web/serialize.h"

namespace holvo::client::views::web {

// At most this many records, holding at most this many bytes of Base64
// text.
inline constexpr std::size_t kMaxReplayable = 1000;
inline constexpr std::size_t kMaxReplayableBytes = 256 * 1024 * 1024;
// Dropped records are freed in batches of this many, or fewer holding this
// many bytes.
inline constexpr std::size_t kFreeBatchRecords = 64;
inline constexpr std::size_t kFreeBatchBytes = 4 * 1024 * 1024;

struct ReplayLimits {
  std::size_t records = kMaxReplayable;
  std::size_t bytes = kMaxReplayableBytes;
};

class ReplayStore {
 public:
  using Record = std::shared_ptr<SerializedTxn>;

  explicit ReplayStore(ReplayLimits limits) : limits_(limits) {}

  // Keeps a new record, counting its request's bytes; then drops the
  // oldest records beyond the limits.
  void Keep(const Record& rec);
  // Counts the bytes of a kept record's response, which came later; then
  // drops as Keep does. A record dropped already is left alone.
  void CountResponse(const Record& rec);
  // The record with this id; null when none is kept.
  Record Find(std::string_view id) const;
  // Calls visit with up to limit records, newest first.
  void VisitNewest(std::size_t limit, const std::function<void(const SerializedTxn&)>& visit) const;
  // Forgets every record; returns how many there were.
  std::size_t Clear();

 private:
  struct Kept {
    Record rec;
    std::size_t bytes;  // its texts' lengths, as counted so far
  };
  void dropOldest();

  ReplayLimits limits_;
  std::map<std::string, Record, std::less<>> byId_;
  std::deque<Kept> kept_;
  std::size_t keptBytes_ = 0;
  // Dropped records not yet handed over to be freed, and their bytes.
  std::vector<Record> dropped_;
  std::size_t droppedBytes_ = 0;
};

}  // namespace holvo::client::views::web
