// The JSON of the gateway: requests built from our types, answers read
// into them. Keys and values travel in Base64; 64-bit numbers as strings
// (the gateway's encoding of int64), though plain numbers are accepted.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "etcd/client.h"
#include "util/error.h"

namespace holvo::etcd {

// The end of the range of keys that begin with prefix (etcd's range_end).
std::string PrefixEnd(std::string_view prefix);

boost::json::object EncodeRange(const Range& range);
boost::json::object EncodePut(const Put& put);
boost::json::object EncodeDelete(const Delete& del);
boost::json::object EncodeTxn(const std::vector<Compare>& compares, const std::vector<Op>& then,
                              const std::vector<Op>& otherwise);

// Parses an answer: the object, or the store's error message ("error").
util::Result<boost::json::object> ParseAnswer(std::string_view body);

// Reading the parts of an answer; a malformed one is an error, never a throw.
util::Result<std::int64_t> Int(const boost::json::object& object, std::string_view name);
std::int64_t Revision(const boost::json::object& answer);
util::Result<RangeResult> DecodeRange(const boost::json::object& answer);
util::Result<TxnResult> DecodeTxn(const boost::json::object& answer);
util::Result<WatchBatch> DecodeWatch(const boost::json::object& answer);

}  // namespace holvo::etcd
