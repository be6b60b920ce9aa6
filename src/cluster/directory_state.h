// What a Directory's calls and its background tasks (keep-alives, watch)
// share. Internal to the directory's files.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <string>

#include "cluster/cache.h"
#include "cluster/directory.h"
#include "cluster/records.h"
#include "log/logger.h"

namespace holvo::cluster {

// A client whose record this node wrote.
struct Held {
  std::string id;
  std::string key;  // ClientKey(id)
  std::int64_t lease = 0;
  std::string record;      // the value of the client's key as this node wrote it
  std::int64_t since = 0;  // the revision of that write
  bool attached = true;    // its control session lives here: keep its lease alive
  // Detached since the last keep-alive round: one more keep-alive, so that
  // the grace counts from when the session ended, not from the round before.
  bool refreshOnce = false;
  Clock::time_point until{};  // see Directory::ServeUntil
  struct Url {
    std::string value;  // the tunnel's value as written
    std::int64_t since = 0;
  };
  std::map<std::string, Url, std::less<>> urls;
};

struct DirectoryState {
  DirectoryState(boost::asio::any_io_executor ex, etcd::Client& client, Options o);

  // Something held here is no longer this node's: forgotten and reported
  // (by value: the id may be the held entry's own, which this erases).
  void lose(std::string id, std::string url, std::string_view why);
  // After the cache changed: whether what this node holds is still its own.
  void checkClient(const std::string& key);
  void checkTunnel(const std::string& url);
  void checkAll();
  void setReachable(bool now, const util::Error& why);
  // Tells onTunnelsChanged of urls (once each, in order), if there are any.
  void tunnelsChanged(std::vector<std::string> urls);
  Held* heldByKey(const std::string& key);
  // Keeps idByUrl with the held urls.
  void holdUrl(Held& h, const std::string& url, Held::Url u);
  void forget(Held& h);  // a held client and its urls, from every index

  boost::asio::any_io_executor executor;
  etcd::Client& etcd;
  const Options options;
  const Keys keys;
  log::PrefixLogger log;
  std::function<void(const Lost&)> onLost;
  std::function<void(const std::vector<std::string>&)> onTunnelsChanged;
  Cache cache;
  std::map<std::string, Held, std::less<>> held;            // by id
  std::map<std::string, std::string, std::less<>> idByKey;  // ClientKey -> id, of held
  std::map<std::string, std::string, std::less<>> idByUrl;  // url -> id, of every held url

  std::int64_t nodeLease = 0;
  Clock::time_point nodeUntil{};
  std::atomic<bool> reachable = true;  // read from any thread
  bool started = false;
  bool stopping = false;
  etcd::Watch* watch = nullptr;  // while the watch loop has one
  boost::asio::steady_timer tick;
  boost::asio::steady_timer retry;
  boost::asio::steady_timer done;
  int running = 0;  // background tasks
};

struct Directory::State : DirectoryState {
  using DirectoryState::DirectoryState;
};

// The background tasks, started by Start and ended by Stop.
boost::asio::awaitable<void> KeepAliveLoop(std::shared_ptr<DirectoryState> state);
boost::asio::awaitable<void> WatchLoop(std::shared_ptr<DirectoryState> state, std::int64_t revision);
// Runs a background task; StopTasks ends them all and returns when they
// have ended.
void Spawn(const std::shared_ptr<DirectoryState>& state, boost::asio::awaitable<void> task, const char* name);
boost::asio::awaitable<void> StopTasks(DirectoryState& state);
// Reads the whole directory into the cache; the revision read at.
boost::asio::awaitable<util::Result<std::int64_t>> Reload(DirectoryState& state);
// Grants the node's lease and writes its key under it.
boost::asio::awaitable<util::Error> RegisterNode(DirectoryState& state);

}  // namespace holvo::cluster
