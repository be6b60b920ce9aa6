/*
 * Lets coroutines on one executor use a connection that belongs to another: reads, writes and
 * waits are spawned on the inner connection's executor, and the caller resumes on its own. A wait
 * also fetches up to 256 KiB, which later reads drain before they go to the inner connection
 * again. That read-ahead has no lock although both executors touch it, so a wait and a read must
 * not overlap.
 */
#include "conn/loop_bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

namespace holvo::conn {
namespace asio = boost::asio;

namespace {

class Bridged final : public Conn {
 public:
  Bridged(ConnPtr inner, asio::any_io_executor loop) : inner_(std::move(inner)), loop_(std::move(loop)) {}

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    if (taken_ < ahead_.size()) co_return fromAhead(buffer);
    // The inner coroutine starts only once spawned, so its body runs on that executor; the buffer
    // must stay valid until this resumes.
    co_return co_await asio::co_spawn(inner_->GetExecutor(), inner_->Read(buffer), asio::use_awaitable);
  }
  // Waits and reads in one hop: the bytes wait here for the Read that
  // follows (a copy's way), which then needs no hop of its own.
  asio::awaitable<boost::system::error_code> WaitReadable() override {
    if (taken_ < ahead_.size()) co_return boost::system::error_code{};
    co_return co_await asio::co_spawn(inner_->GetExecutor(), readAhead(), asio::use_awaitable);
  }
  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    co_return co_await asio::co_spawn(inner_->GetExecutor(), inner_->Write(buffer), asio::use_awaitable);
  }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  util::Error CloseRead() override { return inner_->CloseRead(); }
  std::string Id() const override { return inner_->Id(); }
  void SetType(std::string type) override { inner_->SetType(std::move(type)); }
  asio::ip::tcp::endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  asio::ip::tcp::endpoint RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::any_io_executor GetExecutor() const override { return loop_; }
  log::PrefixLogger& GetLogger() override { return inner_->GetLogger(); }

 private:
  // On inner's executor. The buffer is held only while bytes flow.
  asio::awaitable<boost::system::error_code> readAhead() {
    boost::system::error_code ec = co_await inner_->WaitReadable();
    if (ec) co_return ec;
    ahead_.resize(kAhead);
    IoResult r = co_await inner_->Read(asio::buffer(ahead_));
    // A read of zero bytes leaves ahead_ empty, so the next Read goes to inner_.
    ahead_.resize(r.n);
    taken_ = 0;
    // Bytes first; the error comes with the next read.
    co_return r.n > 0 ? boost::system::error_code{} : r.ec;
  }

  // With 262144 bytes ahead and a 100000-byte buffer, three calls return 100000, 100000 and 62144;
  // the last one resets taken_, so its third result field is false.
  IoResult fromAhead(asio::mutable_buffer buffer) {
    std::size_t n = std::min(buffer.size(), ahead_.size() - taken_);
    std::memcpy(buffer.data(), ahead_.data() + taken_, n);
    taken_ += n;
    if (taken_ == ahead_.size()) {
      ahead_.clear();
      // clear alone would keep the capacity allocated while the connection idles.
      ahead_.shrink_to_fit();
      taken_ = 0;
    }
    return IoResult{{}, n, taken_ > 0};
  }

  static constexpr std::size_t kAhead = 256 * 1024;
  const ConnPtr inner_;
  std::vector<char> ahead_;
  std::size_t taken_ = 0;
  const asio::any_io_executor loop_;
};

}  // namespace

ConnPtr BridgeToLoop(ConnPtr inner, asio::any_io_executor loop) {
  return std::make_shared<Bridged>(std::move(inner), std::move(loop));
}

}  // namespace holvo::conn
