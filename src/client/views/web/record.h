// The inspector's record of a captured transaction, made from the
// capture's snapshots: a record for a request snapshot, its response part
// for a response snapshot. Most are made ahead on the captured
// connections' loops (PrepareRecord, see Http::SetPreparer) and only taken
// by the view; what was not made there is made when taken.
#pragma once

#include <memory>

#include "client/views/web/serialize.h"
#include "proto/http_txn.h"
#include "util/error.h"

namespace holvo::client::views::web {

using Record = std::shared_ptr<SerializedTxn>;

// Makes a snapshot's part ahead; null when that fails (the view makes it
// again and reports the failure).
std::shared_ptr<void> PrepareRecord(const proto::HttpTxn& txn);

// A request snapshot's record, all but its id.
util::Result<Record> TakeRecord(const proto::HttpTxn& txn);
// A response snapshot's part of the record.
util::Result<SerializedResponse> TakeResponse(const proto::HttpTxn& txn);

}  // namespace holvo::client::views::web
