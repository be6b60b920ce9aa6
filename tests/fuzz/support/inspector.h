// The inspector as the web fuzz targets meet it: one web view with its
// router and its HTTP view, made once per process on the shared context,
// behind a controller that records replays instead of sending them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/mvc/mvc.h"
#include "client/views/web/view.h"
#include "proto/http.h"
#include "support/fake_controller.h"

namespace holvo::fuzz {
namespace web = holvo::client::views::web;
namespace mvc = holvo::client::mvc;

struct Inspector {
  std::shared_ptr<test::FakeController> ctl;
  std::shared_ptr<web::WebView> view;
  std::shared_ptr<proto::Http> http;
  mvc::ViewPtr httpView;
  // The id of a captured request that the view keeps for replay, and the
  // tunnel it came through.
  std::string replayableId;
  std::string tunnelUrl;

  // How many replays were asked for since the last call, and how many of
  // the view's tasks crashed.
  std::size_t TakeReplays() const;
  std::size_t Crashes() const;
};

// Made on first use; runs the shared context until the view holds its
// captured request.
Inspector& TheInspector();

}  // namespace holvo::fuzz
