// The gateway streams a watch as one JSON object per line, in a chunked
// answer that lasts as long as the watch.
#include <boost/json/serialize.hpp>

#include "etcd/client.h"
#include "etcd/codec.h"
#include "etcd/transport.h"
#include "util/format.h"

namespace holvo::etcd {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

class StreamWatch final : public Watch {
 public:
  StreamWatch(std::unique_ptr<Stream> stream, const Options& options)
      : stream_(std::move(stream)), options_(options) {}

  asio::awaitable<util::Result<WatchBatch>> Next() override { return next(options_.watchSilence); }

  asio::awaitable<util::Result<WatchBatch>> next(std::chrono::milliseconds silence) {
    util::Result<WatchBatch> out;
    std::string line;
    if (auto err = co_await nextLine(line, silence)) {
      out.err = err;
      co_return out;
    }
    auto parsed = ParseAnswer(line);
    if (parsed.err) {
      out.err = parsed.err;
      co_return out;
    }
    co_return DecodeWatch(parsed.value);
  }

  void Cancel() override {
    cancelled_ = true;
    boost::system::error_code ignored;
    stream_->socket.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_->socket.cancel();
  }

 private:
  // The next whole line of the answer, without its end; an error when the
  // answer ends, falls silent, or a line outgrows the bound.
  asio::awaitable<util::Error> nextLine(std::string& line, std::chrono::milliseconds silence) {
    for (;;) {
      if (cancelled_) co_return util::Error("etcd: the watch was cancelled");
      std::size_t end = pending_.find('\n', scanned_);
      if (end != std::string::npos) {
        line.assign(pending_, 0, end);
        pending_.erase(0, end + 1);
        scanned_ = 0;
        co_return util::Error();
      }
      scanned_ = pending_.size();
      if (pending_.size() >= options_.maxResponseBytes)
        co_return util::Error("etcd: a watch message too large");
      auto err = co_await ReadSome(*stream_, pending_, options_.maxResponseBytes - pending_.size(), silence);
      if (cancelled_) co_return util::Error("etcd: the watch was cancelled");
      if (err) co_return err;
    }
  }

  std::unique_ptr<Stream> stream_;
  const Options options_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool cancelled_ = false;
};

}  // namespace

asio::awaitable<util::Result<std::unique_ptr<Watch>>> Client::StartWatch(std::string key, bool prefix,
                                                                         std::int64_t startRevision) {
  json::object create = EncodeRange(Range{std::move(key), prefix});
  if (startRevision > 0) create["start_revision"] = std::to_string(startRevision);
  // Progress notices let a healthy but quiet watch be told from a dead one.
  create["progress_notify"] = true;
  std::string body = json::serialize(json::object{{"create_request", std::move(create)}});

  util::Result<std::unique_ptr<Watch>> out;
  std::size_t count = options_.endpoints.size();
  if (count == 0) out.err = util::Error("etcd: no endpoints");
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = (current_ + i) % count;
    auto opened = co_await OpenStream(options_.endpoints[at], "/v3/watch", body, options_);
    if (opened.err) {
      out.err = opened.err;
      continue;
    }
    current_ = at;
    auto watch = std::make_unique<StreamWatch>(std::move(opened.value), options_);
    // The first message confirms the watch (or says why there is none);
    // it has the bound of a request.
    auto first = co_await watch->next(options_.requestTimeout);
    if (first.err) {
      out.err = first.err;
      co_return out;
    }
    out.err = {};
    out.value = std::move(watch);
    co_return out;
  }
  co_return out;
}

}  // namespace holvo::etcd
