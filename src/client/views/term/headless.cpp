#include "client/views/term/headless.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>

#include "client/views/term/view.h"
#include "util/json.h"

namespace holvo::client::views::term {

namespace asio = boost::asio;

std::vector<std::string> HeadlessLines::Next(mvc::ConnStatus status, const std::vector<mvc::Tunnel>& tunnels) {
  std::vector<std::string> out;
  // Every status is told but the "connecting" that holvo starts in; the
  // first state this view gets may already be a later one (the model can
  // go online before the view first hears from it).
  if (status != status_) out.push_back("Tunnel Status " + connStatusRepr(status).text);
  if (status != mvc::ConnOnline) announced_.clear();
  status_ = status;
  if (status != mvc::ConnOnline) return out;
  for (const auto& t : tunnels) {
    if (announced_.emplace(t.PublicUrl, t.LocalAddr).second) {
      out.push_back("Forwarding " + t.PublicUrl + " -> " + t.LocalAddr);
    }
  }
  return out;
}

std::string HeadlessLines::InspectorLine(const std::string& inspectorUrl) {
  return "Web Interface " + inspectorUrl;
}

LineWriter StdoutLines(bool json) {
  return [json](const std::string& line) {
    std::string text = json ? "{\"output\":" + util::JsonQuote(line) + "}\n" : line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nobody reads: nothing to tell
      done += static_cast<std::size_t>(n);
    }
  };
}

HeadlessView::HeadlessView(std::shared_ptr<mvc::Controller> ctl, LineWriter write)
    : ctl_(std::move(ctl)), write_(std::move(write)) {}

std::shared_ptr<HeadlessView> HeadlessView::New(std::shared_ptr<mvc::Controller> ctl, LineWriter write) {
  auto v = std::shared_ptr<HeadlessView>(new HeadlessView(std::move(ctl), std::move(write)));
  // Registered now, like the dashboard, so no state published after start-up
  // goes by unseen.
  v->updates_ = v->ctl_->Updates()->RegNow();
  v->ctl_->Go([v]() -> asio::awaitable<void> { co_await v->run(); });
  return v;
}

asio::awaitable<void> HeadlessView::run() {
  for (;;) {
    auto [ec, state] = co_await updates_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // left: shut down
    if (!state) continue;
    for (const auto& line : lines_.Next(state->GetConnStatus(), state->GetTunnels())) write_(line);
  }
}

void HeadlessView::InspectorListening(const std::string& inspectorUrl) {
  std::call_once(inspectorOnce_, [&] { write_(HeadlessLines::InspectorLine(inspectorUrl)); });
}

asio::awaitable<void> HeadlessView::Shutdown() {
  ctl_->Updates()->Leave(updates_);
  co_return;
}

}  // namespace holvo::client::views::term
