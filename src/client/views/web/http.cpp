// Building the HTTP view: its feed's tasks, the making of records on the
// capture's loops, and its routes.
#include "client/views/web/http.h"

#include "client/views/web/view.h"
#include "util/runtime.h"

namespace holvo::client::views::web {

// The channel has room for as many responses as queueResponse admits at once, so the count, not
// the channel, is what normally sets the limit.
WebHttpView::WebHttpView(std::shared_ptr<mvc::Controller> controller, std::shared_ptr<WebView> view,
                         std::shared_ptr<proto::Http> http, ReplayLimits limits)
    : logger_(log::NewPrefixLogger("view", "web", "http")),
      pending_(util::Executor(), kMaxPendingResponses),
      webview(std::move(view)),
      ctl(std::move(controller)),
      httpProto(std::move(http)),
      replayable_(limits) {}

// Construction and start are separate because registerRoutes calls weak_from_this, which needs a
// shared_ptr to own the view already; the constructor could not do it.
std::shared_ptr<WebHttpView> newWebHttpView(std::shared_ptr<mvc::Controller> ctl,
                                            std::shared_ptr<WebView> webview,
                                            std::shared_ptr<proto::Http> http, ReplayLimits limits) {
  auto view = std::make_shared<WebHttpView>(std::move(ctl), std::move(webview), std::move(http), limits);
  // Set before the tasks start, so the preparer is in place when updateHttp begins to take
  // transactions.
  view->httpProto->SetPreparer(PrepareRecord);
  // Both tasks hold a shared_ptr to the view, which keeps it alive for as long as either runs.
  view->ctl->Go([view] { return WebHttpView::updateHttp(view); });
  view->ctl->Go([view] { return WebHttpView::completeRecords(view); });
  view->registerRoutes();
  return view;
}

}  // namespace holvo::client::views::web
