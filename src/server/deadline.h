// Deadline: closes a connection unless cancelled in time, which ends
// whatever waits on it. Make, use and cancel it on the connection's strand.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "conn/conn.h"

namespace holvo::server {

class Deadline {
 public:
  Deadline(const conn::ConnPtr& c, std::chrono::milliseconds after) : timer_(c->GetExecutor(), after) {
    timer_.async_wait([c](boost::system::error_code ec) {
      if (!ec) c->Close();
    });
  }
  ~Deadline() { timer_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Cancel() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace holvo::server
