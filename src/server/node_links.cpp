/*
 * Keeps a small set of links to each peer node, by address, and opens visitors' streams on them.
 * Open asks pick for a slot, has linkOn return that slot's live session or dial one, then opens
 * the stream on the session's own executor. A link is dialled only when a visitor needs it, and
 * run stays with it until it ends and then clears the slot. mu_ guards peers_, closed_ and the
 * writes to a slot's session; a slot's dialling state belongs to its loop instead.
 */
#include "server/node_links.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/dial.h"
#include "log/logger.h"
#include "server/deadline.h"
#include "server/node_header.h"
#include "util/format.h"
#include "util/runtime.h"

namespace holvo::server {
namespace asio = boost::asio;

using SessionResult = util::Result<std::shared_ptr<mux::Session>>;

namespace {

// Whether two executors (a loop's, a strand on it) run on one loop.
bool sameLoop(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  // Compares the contexts by address; a strand reports the context of the executor it wraps, so it
  // matches its loop.
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

}  // namespace

mux::Windows NodeLinkWindows(const Settings& settings) {
  mux::Windows windows;
  windows.stream = settings.nodeLinkStreamWindow;
  windows.maxStreams = settings.nodeLinkMaxStreams;
  return windows;
}

NodeLinks::NodeLinks(asio::any_io_executor executor, conn::TlsConfig tls, const Settings& settings)
    : executor_(std::move(executor)), tls_(std::move(tls)), settings_(settings) {}

std::vector<asio::any_io_executor> NodeLinks::slotLoops() const {
  // The connection loops run one thread each; without them (tests) the
  // links share the given executor, through strands.
  std::vector<asio::any_io_executor> loops = util::ConnectionLoopExecutors();
  if (loops.empty()) loops.push_back(asio::make_strand(executor_));
  // At least one slot and at most one per loop: of 8 loops a setting of 3 keeps 3 and a setting of
  // 0 keeps 1, while 2 loops with a setting of 4 stay 2. The size never grows here, which would
  // add empty executors.
  loops.resize(std::min(loops.size(), std::max<std::size_t>(settings_.nodeLinksPerPeer, 1)));
  return loops;
}

std::shared_ptr<NodeLinks::Slot> NodeLinks::pick(const std::string& addr, const asio::any_io_executor& near) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  Slots& slots = peers_[addr];
  // The first visitor for an address creates its slots; none of them has a link yet.
  if (slots.empty()) {
    for (auto& loop : slotLoops()) slots.push_back(std::make_shared<Slot>(loop));
  }
  // A slot on the visitor's own loop wins even when its link is down or busier than others, as
  // stream and visitor then share a thread.
  for (const auto& slot : slots) {
    if (sameLoop(slot->loop, near)) return slot;
  }
  // The least busy link that is up; one that is down takes the visitor
  // only while no link is up, or while the others carry streams (then it
  // is opened, to share the load).
  std::shared_ptr<Slot> best, down;
  for (const auto& slot : slots) {
    if (!slot->session || slot->session->Ended()) {
      if (!down) down = slot;
      continue;
    }
    if (!best || slot->session->OpenStreams() < best->session->OpenStreams()) best = slot;
  }
  // With links at 2 and 1 streams and a third down, the third is returned for linkOn to open; were
  // the lightest at 0 streams, it would be taken instead.
  if (best && (!down || best->session->OpenStreams() == 0)) return best;
  return down ? down : best;
}

// Dial and the version write are each given nodeDialTimeout, so with 5 s the two together may take
// about 10 s. The session returned is not running yet; linkOn starts it.
asio::awaitable<SessionResult> NodeLinks::dial(std::string addr) {
  auto dialled = co_await conn::Dial(addr, "node", &tls_, settings_.nodeDialTimeout);
  if (dialled.err)
    co_return SessionResult{nullptr, util::Errorf("link to node %s: %s", addr, dialled.err.Message())};
  conn::ConnPtr link = dialled.value;
  {
    // The version byte carries the TLS handshake with it.
    Deadline deadline(link, settings_.nodeDialTimeout);
    const char version = static_cast<char>(kNodeLinkVersion);
    conn::IoResult r = co_await link->Write(asio::buffer(&version, 1));
    if (r.ec) {
      link->Close();
      co_return SessionResult{nullptr, util::Errorf("link to node %s: %s", addr, r.ec.message())};
    }
  }
  co_return SessionResult{mux::Session::New(link, mux::Session::Role::kOpener, NodeLinkWindows(settings_), {},
                                            mux::Heartbeat{settings_.nodeLinkPingInterval, settings_.nodeLinkPingTimeout}),
                          {}};
}

// Must run on the slot's loop, where Open spawns it: dialling, dialled and lastFailure are used
// there without mu_. The lock is held only in short scopes, never across a co_await.
asio::awaitable<SessionResult> NodeLinks::linkOn(std::string addr, std::shared_ptr<Slot> slot) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return SessionResult{nullptr, util::Error("this node is stopping")};
      if (slot->session && !slot->session->Ended()) co_return SessionResult{slot->session, {}};
    }
    if (!slot->dialling) break;
    // Another visitor is opening this link: its outcome is this one's.
    slot->dialled.expires_at(asio::steady_timer::time_point::max());
    co_await slot->dialled.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!slot->dialling) {
      std::lock_guard lock(mu_);
      if (slot->session && !slot->session->Ended()) co_return SessionResult{slot->session, {}};
      co_return SessionResult{nullptr, slot->lastFailure};
    }
  }
  slot->dialling = true;
  SessionResult opened = co_await dial(addr);
  slot->dialling = false;
  slot->lastFailure = opened.err;
  bool keep = false;
  // Close may have run while the dial was under way; the new session is then not stored, and is
  // closed below instead of outliving the stop.
  if (opened.value) {
    std::lock_guard lock(mu_);
    keep = !closed_;
    if (keep) slot->session = opened.value;
  }
  // Waiters read dialling, session and lastFailure when they wake, so all three are settled by
  // here.
  slot->dialled.cancel();
  if (!opened.value) co_return opened;
  if (!keep) {
    opened.value->Close();
    co_return SessionResult{nullptr, util::Error("this node is stopping")};
  }
  opened.value->Conn()->Debug("Link to node %s up", addr);
  // Spawned, not awaited, because run lasts as long as the link while the caller wants its stream
  // now. The handler's self keeps this object alive for run, which uses its members.
  asio::co_spawn(opened.value->GetExecutor(), run(addr, slot, opened.value),
                 [self = shared_from_this()](std::exception_ptr crash) {
                   if (crash) log::Error("A link to another node crashed");
                 });
  co_return opened;
}

asio::awaitable<void> NodeLinks::run(std::string addr, std::shared_ptr<Slot> slot,
                                     std::shared_ptr<mux::Session> session) {
  util::Error why = co_await session->Run();
  session->Conn()->Info("Link to node %s ended%s", addr, why ? ": " + why.Message() : std::string());
  std::lock_guard lock(mu_);
  // Once this session counts as ended, linkOn may already have stored a newer one in the slot,
  // which must stay.
  if (slot->session == session) slot->session.reset();
}

asio::awaitable<util::Result<mux::StreamConnPtr>> NodeLinks::Open(std::string addr, mux::Headers headers,
                                                                  std::string early,
                                                                  asio::any_io_executor near) {
  using Out = util::Result<mux::StreamConnPtr>;
  std::shared_ptr<Slot> slot = pick(addr, near);
  if (!slot) co_return Out{nullptr, util::Error("this node is stopping")};
  // Hops to the slot's loop for its dialling state; the caller resumes on its own executor with
  // the outcome.
  SessionResult link = co_await asio::co_spawn(slot->loop, linkOn(addr, slot), asio::use_awaitable);
  if (link.err) co_return Out{nullptr, std::move(link.err)};
  // The node answers at once; the bound is for a node that hangs.
  co_return co_await asio::co_spawn(
      link.value->GetExecutor(),
      link.value->Open(std::move(headers), settings_.nodeDialTimeout, std::move(early)), asio::use_awaitable);
}

// member is called with mu_ held, so it must not call back into this class. Sessions are gathered
// under the lock and closed after it; a later Open to an erased address starts with new slots.
void NodeLinks::CloseLinksUnless(const std::function<bool(std::string_view addr)>& member) {
  std::vector<std::shared_ptr<mux::Session>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (member(it->first)) {
        ++it;
        continue;
      }
      for (const auto& slot : it->second) {
        if (slot->session) closing.push_back(slot->session);
      }
      it = peers_.erase(it);
    }
  }
  for (const auto& session : closing) {
    session->Conn()->Info("Closing the link to a node that left the cluster");
    session->Close();
  }
}

void NodeLinks::Close() {
  std::map<std::string, Slots, std::less<>> peers;
  {
    std::lock_guard lock(mu_);
    // Set before the sessions are closed, so that an Open arriving meanwhile gets no slot and
    // cannot dial a new link.
    closed_ = true;
    peers.swap(peers_);
  }
  for (auto& [addr, slots] : peers) {
    for (const auto& slot : slots) {
      if (slot->session) slot->session->Close();
    }
  }
}

std::size_t NodeLinks::LinkCount(const std::string& addr) const {
  std::lock_guard lock(mu_);
  // find, unlike pick's operator[], leaves no entry behind for an address that was never used.
  auto it = peers_.find(addr);
  if (it == peers_.end()) return 0;
  std::size_t up = 0;
  for (const auto& slot : it->second) up += slot->session && !slot->session->Ended();
  return up;
}

}  // namespace holvo::server
