#include "client/views/web/replay_store.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "util/runtime.h"

namespace holvo::client::views::web {

namespace {

// Records are freed on a connection loop: their memory came from the
// loops' heaps, and freed on the shared loop each free would contend with
// the loops for their heaps' locks, on the one thread that every
// transaction passes.
void freeOnConnectionLoop(std::vector<ReplayStore::Record> gone) {
  boost::asio::post(util::ConnectionExecutor(), [gone = std::move(gone)] {});
}

}  // namespace

void ReplayStore::Keep(const Record& rec) {
  byId_[rec->Id] = rec;
  kept_.push_back({rec, TextsLength(rec->Req)});
  keptBytes_ += kept_.back().bytes;
  dropOldest();
}

void ReplayStore::CountResponse(const Record& rec) {
  // Responses mostly come in the order of their requests: look from the
  // newest.
  auto it = std::find_if(kept_.rbegin(), kept_.rend(), [&](const Kept& k) { return k.rec == rec; });
  if (it == kept_.rend()) return;
  std::size_t more = TextsLength(rec->Resp);
  it->bytes += more;
  keptBytes_ += more;
  dropOldest();
}

ReplayStore::Record ReplayStore::Find(std::string_view id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

void ReplayStore::VisitNewest(std::size_t limit,
                              const std::function<void(const SerializedTxn&)>& visit) const {
  std::size_t n = 0;
  for (auto it = kept_.rbegin(); it != kept_.rend() && n < limit; ++it, ++n) visit(*it->rec);
}

std::size_t ReplayStore::Clear() {
  std::size_t cleared = kept_.size();
  std::vector<Record> gone = std::move(dropped_);
  gone.reserve(gone.size() + kept_.size());
  for (auto& k : kept_) gone.push_back(std::move(k.rec));
  kept_.clear();
  byId_.clear();
  keptBytes_ = 0;
  dropped_.clear();
  droppedBytes_ = 0;
  freeOnConnectionLoop(std::move(gone));
  return cleared;
}

// The newest record stays, even when it alone is over the byte limit, until
// a newer one comes.
void ReplayStore::dropOldest() {
  while (kept_.size() > 1 && (kept_.size() > limits_.records || keptBytes_ > limits_.bytes)) {
    Kept old = std::move(kept_.front());
    kept_.pop_front();
    keptBytes_ -= old.bytes;
    if (auto it = byId_.find(old.rec->Id); it != byId_.end() && it->second == old.rec) byId_.erase(it);
    dropped_.push_back(std::move(old.rec));
    droppedBytes_ += old.bytes;
  }
  if (dropped_.size() >= kFreeBatchRecords || droppedBytes_ >= kFreeBatchBytes) {
    freeOnConnectionLoop(std::move(dropped_));
    dropped_.clear();
    droppedBytes_ = 0;
  }
}

}  // namespace holvo::client::views::web
