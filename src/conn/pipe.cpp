#include "conn/pipe.h"

#include <boost/asio/error.hpp>
#include <cstring>
#include <mutex>

#include "conn/signal.h"

namespace holvo::conn {

namespace asio = boost::asio;

namespace {

// The writer's bytes stay in the writer's buffer until a reader copies them
// out; the writer waits for that, so nothing is buffered in the pipe.
class SyncPipe final : public Pipe, public std::enable_shared_from_this<SyncPipe> {
 public:
  explicit SyncPipe(asio::any_io_executor ex) : readable_(ex), taken_(ex) {}

  asio::awaitable<IoResult> Read(asio::mutable_buffer buffer) override {
    auto self = shared_from_this();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (readClosed_) co_return IoResult{asio::error::bad_descriptor, 0};
        if (offered_.size() > 0) {
          std::size_t n = std::min(buffer.size(), offered_.size());
          std::memcpy(buffer.data(), offered_.data(), n);
          offered_ += n;
          if (offered_.size() == 0) taken_.Notify();
          co_return IoResult{{}, n};
        }
        if (writeClosed_) co_return IoResult{asio::error::eof, 0};
        if (buffer.size() == 0) co_return IoResult{};
      }
      if (!co_await readable_.Wait()) co_return IoResult{asio::error::operation_aborted, 0};
    }
  }

  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    auto self = shared_from_this();
    {
      std::lock_guard lock(mu_);
      if (readClosed_) co_return IoResult{asio::error::broken_pipe, 0};
      if (writeClosed_) co_return IoResult{asio::error::bad_descriptor, 0};
      if (buffer.size() == 0) co_return IoResult{};
      offered_ = buffer;
    }
    readable_.Notify();
    for (;;) {
      bool taken = co_await taken_.Wait();
      if (!taken) {
        std::lock_guard lock(mu_);
        std::size_t n = buffer.size() - offered_.size();
        offered_ = {};
        co_return IoResult{asio::error::operation_aborted, n};
      }
      std::lock_guard lock(mu_);
      std::size_t n = buffer.size() - offered_.size();
      if (offered_.size() == 0) co_return IoResult{{}, n};
      if (readClosed_) {
        offered_ = {};
        co_return IoResult{asio::error::broken_pipe, n};
      }
    }
  }

  // Bytes of a write in progress are still delivered; later writes fail.
  void CloseWrite() override {
    {
      std::lock_guard lock(mu_);
      writeClosed_ = true;
    }
    readable_.Notify();
  }

  void CloseRead() override {
    {
      std::lock_guard lock(mu_);
      readClosed_ = true;
    }
    taken_.Notify();
    readable_.Notify();
  }

 private:
  std::mutex mu_;
  asio::const_buffer offered_;  // what the pending write has not yet handed over
  bool writeClosed_ = false;
  bool readClosed_ = false;
  Signal readable_;  // wakes the reader: bytes offered or a close
  Signal taken_;     // wakes the writer: bytes taken or the reading end closed
};

}  // namespace

std::shared_ptr<Pipe> Pipe::New(asio::any_io_executor ex) { return std::make_shared<SyncPipe>(std::move(ex)); }

}  // namespace holvo::conn
