#include "client/views/term/headless.h"

#include <gtest/gtest.h>

namespace holvo::client::views::term {
namespace {

mvc::Tunnel tunnel(std::string url, std::string local = "127.0.0.1:3000") {
  return mvc::Tunnel{std::move(url), nullptr, std::move(local)};
}

using Lines = std::vector<std::string>;

// One run of a client through its states, and what each state prints.
TEST(HeadlessLines, TunnelsOnceEachWhileOnlineAndEveryStatusChange) {
  const auto http = tunnel("http://a.example.test"), https = tunnel("https://a.example.test");
  struct Step {
    mvc::ConnStatus status;
    std::vector<mvc::Tunnel> tunnels;
    Lines want;
  } steps[] = {
      {mvc::ConnConnecting, {}, {}},
      {mvc::ConnOnline, {http}, {"Tunnel Status online", "Forwarding http://a.example.test -> 127.0.0.1:3000"}},
      // The second tunnel of the same connection: only it is new.
      {mvc::ConnOnline, {http, https}, {"Forwarding https://a.example.test -> 127.0.0.1:3000"}},
      // A state that changes nothing we print (a metric, an update status).
      {mvc::ConnOnline, {http, https}, {}},
      // The table keeps the old tunnels while reconnecting: not announced.
      {mvc::ConnReconnecting, {http, https}, {"Tunnel Status reconnecting"}},
      {mvc::ConnReconnecting, {http, https}, {}},
      // Online again: every tunnel comes online again and is told again.
      {mvc::ConnOnline,
       {http, https},
       {"Tunnel Status online", "Forwarding http://a.example.test -> 127.0.0.1:3000",
        "Forwarding https://a.example.test -> 127.0.0.1:3000"}},
  };
  HeadlessLines lines;
  int n = 0;
  for (const auto& s : steps) EXPECT_EQ(lines.Next(s.status, s.tunnels), s.want) << "step " << n++;
}

// The model may go online before the view first hears from it: the status
// is told all the same, as a script waits for it.
TEST(HeadlessLines, AFirstStateAlreadyOnlineTellsTheStatusAndItsTunnels) {
  HeadlessLines lines;
  EXPECT_EQ(lines.Next(mvc::ConnOnline, {tunnel("tcp://x.test:9000", "[::1]:22")}),
            (Lines{"Tunnel Status online", "Forwarding tcp://x.test:9000 -> [::1]:22"}));
  EXPECT_EQ(HeadlessLines::InspectorLine("http://127.0.0.1:4040"), "Web Interface http://127.0.0.1:4040");
}

}  // namespace
}  // namespace holvo::client::views::term
