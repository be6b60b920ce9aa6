// The controller: builds the views, runs the model, fans state changes out
// to the views, runs every long-lived task under a crash guard and shuts
// everything down in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "client/config.h"
#include "client/mvc/mvc.h"
#include "log/logger.h"

namespace holvo::client {

// How the controller makes its views; empty makers make no view. Main
// installs the real dashboard and inspector; tests install fakes.
struct ViewMakers {
  std::function<std::shared_ptr<mvc::ParentView>(std::shared_ptr<mvc::Controller>, std::string inspectAddr)> web;
  std::function<std::shared_ptr<mvc::ParentView>(std::shared_ptr<mvc::Controller>)> term;
};

class Controller;
std::shared_ptr<Controller> NewController();

// (Declared here so that Main and the model can be written against it; the
// class itself lives in controller.cpp's header section below.)

}  // namespace holvo::client
