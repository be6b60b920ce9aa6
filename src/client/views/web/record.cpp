#include "client/views/web/record.h"

#include <atomic>
#include <chrono>
#include <optional>

#include "client/views/web/body.h"
#include "proto/dump.h"

namespace holvo::client::views::web {

namespace {

// A wire form as a record keeps it: the head and tail that the dump made,
// and the body where the captured message holds it.
CapturedBytes captured(proto::WireForm wire, std::shared_ptr<const void> owner) {
  return CapturedBytes{std::move(wire.head), wire.body, std::move(wire.tail), std::move(owner)};
}

// The pieces meet at line ends or chunk sizes, ASCII bytes that neither end
// nor continue a longer character, so the whole is valid when each is.
bool validUtf8(const proto::WireForm& wire) {
  return ValidUtf8(wire.head) && ValidUtf8(wire.body) && ValidUtf8(wire.tail);
}

// A part of a record that PrepareRecord made, as a snapshot's Prepared
// holds it. Every view of the capture sees the snapshot, but only the first
// to take the part may have it: the others make their own.
template <class T>
class Prepared {
 public:
  explicit Prepared(T value) : value_(std::move(value)) {}
  static std::optional<T> Take(const std::shared_ptr<void>& prepared) {
    auto self = std::static_pointer_cast<Prepared>(prepared);
    if (!self || self->taken_.test_and_set()) return std::nullopt;
    return std::move(self->value_);
  }

 private:
  std::atomic_flag taken_;
  T value_;
};

// A request's record, all but its id: made from the snapshot alone.
util::Result<Record> makeRecord(const proto::HttpTxn& txn) {
  const proto::HttpRequest& req = *txn.Req;
  auto raw = proto::WireRequestOut(req, true);
  if (raw.err) return {{}, raw.err};
  auto rec = std::make_shared<SerializedTxn>();
  rec->Start = std::chrono::floor<std::chrono::seconds>(txn.Start).time_since_epoch().count();
  // Anything but a ConnectionContext here is a programming error: the
  // throw crashes the task.
  rec->ConnCtx = std::any_cast<mvc::ConnectionContext>(txn.ConnUserCtx);
  rec->Req.Binary = !validUtf8(raw.value);
  rec->Req.Raw = captured(std::move(raw.value), txn.Req);
  rec->Req.MethodPath = req.Method + " " + req.URL.Path;
  rec->Req.Params = ParseQuery(req.URL.RawQuery).value;
  rec->Req.Header = std::shared_ptr<const proto::Header>(txn.Req, &req.header);
  rec->Req.Body = makeBody(req.header, req.BodyBytes, req.BodyTruncated, txn.Req);
  return {std::move(rec), {}};
}

// A record's response part, made from the snapshot alone. The record keeps
// the captured bytes themselves (not their Base64 text, a third larger) and
// shares them with the capture's snapshot.
util::Result<SerializedResponse> makeResponse(const proto::HttpTxn& txn) {
  const proto::HttpResponse& resp = *txn.Resp;
  auto raw = proto::WireResponse(resp, txn.Req->Method);
  if (raw.err) return {{}, raw.err};
  SerializedResponse filled;
  filled.Binary = !validUtf8(raw.value);
  filled.Raw = captured(std::move(raw.value), txn.Resp);
  filled.Status = resp.Status;
  filled.Header = std::shared_ptr<const proto::Header>(txn.Resp, &resp.header);
  filled.Body = makeBody(resp.header, resp.BodyBytes, resp.BodyTruncated, txn.Resp);
  return {std::move(filled), {}};
}

}  // namespace

std::shared_ptr<void> PrepareRecord(const proto::HttpTxn& txn) {
  try {
    if (!txn.Resp) {
      auto made = makeRecord(txn);
      if (made.err) return nullptr;
      return std::make_shared<Prepared<Record>>(std::move(made.value));
    }
    auto made = makeResponse(txn);
    if (made.err) return nullptr;
    return std::make_shared<Prepared<SerializedResponse>>(std::move(made.value));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A snapshot's Prepared holds the part for its kind: a record for a request
// snapshot (no response yet), a response part for the other. A view that
// came in late meets a transaction first at its response: the record is
// made from that snapshot's request.
util::Result<Record> TakeRecord(const proto::HttpTxn& txn) {
  if (!txn.Resp) {
    if (auto prepared = Prepared<Record>::Take(txn.Prepared)) return {std::move(*prepared), {}};
  }
  return makeRecord(txn);
}

util::Result<SerializedResponse> TakeResponse(const proto::HttpTxn& txn) {
  if (!txn.Resp) return {{}, util::Error("not a response snapshot")};
  if (auto prepared = Prepared<SerializedResponse>::Take(txn.Prepared)) return {std::move(*prepared), {}};
  return makeResponse(txn);
}

}  // namespace holvo::client::views::web
