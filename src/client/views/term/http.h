// The dashboard's list of recent HTTP requests: one row per request with
// its method and path, and the response's status coloured by class once it
// is known. Drawn below the dashboard's status lines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "client/mvc/mvc.h"
#include "client/views/term/area.h"
#include "log/logger.h"
#include "proto/http.h"
#include "util/ring.h"

namespace holvo::client::views::term {

class TermView;

// At most 25 characters and 25 bytes of a path, cut at a character boundary
// (and before the first byte that is not UTF-8 when it must be cut).
std::string truncatePath(std::string_view path);

// The colour of a status text by its first digit.
std::uint16_t statusColor(std::string_view status);

class HttpView : public mvc::View, public log::Logger, public std::enable_shared_from_this<HttpView> {
 public:
  HttpView(std::shared_ptr<mvc::Controller> ctl, std::shared_ptr<TermView> termView,
           std::shared_ptr<proto::Http> http, int x, int y);

  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<void> Render();
  // The list keeps drawing until the process ends; the dashboard's screen
  // ignores it once the terminal is given back.
  boost::asio::awaitable<void> Shutdown() override { co_return; }

  log::PrefixLogger& GetLogger() override { return logger_; }
  area& Area() { return area_; }

 private:
  friend std::shared_ptr<HttpView> newTermHttpView(std::shared_ptr<mvc::Controller>, std::shared_ptr<TermView>,
                                                   std::shared_ptr<proto::Http>, int, int);
  // One listed transaction: its latest snapshot (the response publication
  // replaces the request publication of the same request).
  struct Row {
    proto::HttpTxnPtr txn;
  };

  std::shared_ptr<mvc::Controller> ctl_;
  std::shared_ptr<TermView> termView_;
  std::shared_ptr<proto::Http> httpProto_;
  proto::HttpTxnHub::Listener txns_;
  util::Ring<std::shared_ptr<Row>> HttpRequests{10};
  log::PrefixLogger logger_;
  area area_;
};

std::shared_ptr<HttpView> newTermHttpView(std::shared_ptr<mvc::Controller> ctl, std::shared_ptr<TermView> termView,
                                          std::shared_ptr<proto::Http> http, int x, int y);

}  // namespace holvo::client::views::term
