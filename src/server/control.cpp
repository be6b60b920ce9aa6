#include "server/control.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "cluster/directory.h"
#include "msg/frame.h"
#include "server/allocate.h"
#include "server/guard.h"
#include "server/secret.h"
#include "util/format.h"
#include "version/version.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

ControlSession::ControlSession(std::shared_ptr<ServerContext> ctx, conn::ConnPtr conn)
    : ctx_(std::move(ctx)), conn_(std::move(conn)), watchdog_(conn_->GetExecutor()) {}

util::Error ControlSession::refusal(const msg::Auth& auth) const {
  if (auth.Version != version::kProto) {
    return util::Errorf("Incompatible protocol version: the server speaks %s, the client %q", version::kProto,
                        auth.Version);
  }
  if (ctx_->tokenDigests.empty()) return {};
  // Every token is compared, each in constant time.
  std::string presented = Digest(auth.User);
  bool accepted = false;
  for (const auto& token : ctx_->tokenDigests) accepted |= SameDigest(token, presented);
  if (!accepted) return util::Error("The auth token was not accepted");
  return {};
}

asio::awaitable<void> ControlSession::Run(msg::Auth auth) {
  util::Error err = refusal(auth);
  if (!err) {
    addressSlot_ = ctx_->controlSessions.Take(conn_->RemoteAddr().address());
    if (!addressSlot_) {
      const std::size_t most = ctx_->settings.maxClientsPerAddress;
      err = util::Errorf("Too many clients from your address: at most %d", most);
    }
  }
  if (err) {
    ctx_->metrics.AuthRefused();
    conn_->Info("Refused client: %s", err.Message());
    msg::AuthResp refused(version::kProto, version::MajorMinor(), "", err.Message());
    co_await msg::WriteMsg(*conn_, refused);
    conn_->Close();
    co_return;
  }

  auto self = shared_from_this();
  tokenDigest_ = Digest(auth.User);
  std::optional<cluster::Attachment> returned = co_await returnsFromElsewhere(auth.ClientId, tokenDigest_);
  bool adopt = returned.has_value();
  Registry::Attached attached = ctx_->registry.Attach(auth.ClientId, tokenDigest_, self, Clock::now(), adopt);
  // Its random names come back with it when it asks for them again.
  if (adopt && !attached.returning) ctx_->registry.HeldElsewhere(*attached.client, returned->tunnels);
  // The client knows its earlier connection is dead even if we do not yet.
  if (attached.replaced) attached.replaced->Close();
  client_ = attached.client;
  conn_->AddLogPrefix(util::Sprintf("client %s", ClientTag(client_->id)));
  conn_->Info("%s client %s (%s/%s)", attached.returning ? "Returning" : "New", auth.MmVersion, auth.OS,
              auth.Arch);
  if (ctx_->cluster) {
    inDirectory_ = adopt;
    if (util::Error err = co_await joinDirectory()) {
      conn_->Warn("The client is not in the cluster's directory: %s", err.Message());
    }
  }

  std::string muxToken;
  if (ctx_->settings.maxMuxConnections > 0) muxToken = client_->mux.Offer(this, ctx_->settings.maxMuxConnections);
  msg::AuthResp welcome(version::kProto, version::MajorMinor(), client_->id, "", muxToken);
  err = co_await msg::WriteMsg(*conn_, welcome);
  if (!err) {
    lastHeard_ = nowNanos();
    client_->pool.Attach(self);
    asio::co_spawn(conn_->GetExecutor(), watch(), CrashLogger(conn_, self));
    co_await serve();
  }

  ended_ = true;
  watchdog_.cancel();
  client_->pool.Detach(this);
  client_->mux.Withdraw(this);
  bool current = ctx_->registry.Detach(client_, this, Clock::now());
  // Its lease now runs out after the grace, unless it comes back first.
  if (current && inDirectory_) ctx_->cluster->Detach(client_->id);
  addressSlot_ = {};
  conn_->Close();
}

asio::awaitable<void> ControlSession::serve() {
  for (;;) {
    msg::Frame frame = co_await msg::ReadFrame(*conn_, msg::kMaxFrameLength);
    if (frame.err && !frame.undecodable) {
      conn_->Info("Control connection ended: %s", frame.err.Message());
      co_return;
    }
    lastHeard_ = nowNanos();
    if (frame.undecodable) {
      if (!refuseUndecodable(frame)) co_return;
    } else if (frame.message) {
      co_await handle(*frame.message);
    }
  }
}

// A request with a field of the wrong type is answered, with the decoder's
// text, which names the field; the client can tell what it got wrong and
// the connection goes on. Anything else undecodable ends the session.
bool ControlSession::refuseUndecodable(const msg::Frame& frame) {
  const auto* req = frame.message ? std::get_if<msg::ReqTunnel>(&*frame.message) : nullptr;
  if (!req) {
    conn_->Info("Control connection ended: %s", frame.err.Message());
    return false;
  }
  conn_->Info("Refused tunnel request %q: %s", req->ReqId, frame.err.Message());
  send(msg::NewTunnel(req->ReqId, "", req->Protocol, frame.err.Message()));
  return true;
}

asio::awaitable<void> ControlSession::handle(msg::Message& m) {
  if (auto* req = std::get_if<msg::ReqTunnel>(&m)) {
    bool established = false;
    std::vector<msg::NewTunnel> answers = OpenTunnels(ctx_, client_, *req);
    if (ctx_->cluster) co_await claimInDirectory(answers, *req);
    for (msg::NewTunnel& answer : answers) {
      if (answer.Error.empty()) {
        conn_->Info("Tunnel %s established for %q", answer.Url, req->Category);
        established = true;
      } else {
        conn_->Info("Refused %s tunnel %q: %s", answer.Protocol, req->Category, answer.Error);
      }
      send(std::move(answer));
    }
    if (established) client_->pool.Fill();
  } else if (std::holds_alternative<msg::Ping>(m)) {
    send(msg::Pong{});
  } else {
    conn_->Info("Ignoring unexpected control message %s", msg::TypeName(m));
  }
}

asio::awaitable<std::optional<cluster::Attachment>> ControlSession::returnsFromElsewhere(
    const std::string& id, const std::string& tokenDigest) {
  if (!ctx_->cluster || id.empty() || ctx_->registry.Find(id)) co_return std::nullopt;
  util::Result<cluster::Attachment> attached = co_await ctx_->cluster->Attach(id, tokenDigest);
  if (attached.err) co_return std::nullopt;
  if (attached.value.outcome == cluster::AttachOutcome::Returning) {
    conn_->Info("Client %s returns from another node with %d tunnels", ClientTag(id),
                attached.value.tunnels.size());
    co_return std::move(attached.value);
  }
  // An id that nobody had: the client gets one of ours, and the record
  // just made for the one it chose goes.
  if (attached.value.outcome == cluster::AttachOutcome::Fresh) co_await ctx_->cluster->Release(id);
  co_return std::nullopt;
}

asio::awaitable<util::Error> ControlSession::joinDirectory() {
  if (inDirectory_) co_return util::Error{};
  util::Result<cluster::Attachment> attached = co_await ctx_->cluster->Attach(client_->id, tokenDigest_);
  if (attached.err) co_return attached.err;
  // Our ids are fresh and random: another token for one of them is no
  // client of ours.
  if (attached.value.outcome == cluster::AttachOutcome::Refused) {
    co_return util::Error("the cluster's directory knows this client with another token");
  }
  inDirectory_ = true;
  co_return util::Error{};
}

asio::awaitable<void> ControlSession::claimInDirectory(std::vector<msg::NewTunnel>& answers,
                                                       const msg::ReqTunnel& req) {
  const std::string authDigest = req.HttpAuth.empty() ? std::string() : Digest(req.HttpAuth);
  const std::string request = RequestKey(req);
  for (msg::NewTunnel& answer : answers) {
    if (!answer.Error.empty()) continue;
    util::Error err = co_await joinDirectory();
    if (!err)
      err = co_await ctx_->cluster->Claim(client_->id, answer.Url, answer.Protocol, authDigest, request);
    if (!err) continue;
    // A tunnel the directory has for this client already stays while etcd
    // is out of reach: it is served until its lease would have ended.
    if (ctx_->cluster->Holds(answer.Url, client_->id)) continue;
    ctx_->registry.Release(*client_, answer.Url);
    // The port may be another node's tunnel, which this node listens on
    // for it: the listener it took for the claim is closed with the claim.
    if (answer.Protocol == "tcp") ctx_->tcpMirror->Recheck(ctx_, answer.Url);
    answer.Url.clear();
    answer.Error = err.Message();
  }
}

void ControlSession::RequestProxy() {
  asio::post(conn_->GetExecutor(), [self = shared_from_this()] { self->enqueue(msg::ReqProxy{}); });
}

void ControlSession::send(msg::Message m) { enqueue(std::move(m)); }

void ControlSession::enqueue(msg::Message m) {
  if (ended_) return;
  if (queue_.size() >= ctx_->settings.maxQueuedControlMessages) {
    conn_->Warn("Closing the control connection: the client does not read it");
    conn_->Close();
    return;
  }
  queue_.push_back(std::move(m));
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(conn_->GetExecutor(), drain(), CrashLogger(conn_, shared_from_this()));
}

asio::awaitable<void> ControlSession::drain() {
  while (!queue_.empty()) {
    msg::Message m = std::move(queue_.front());
    queue_.pop_front();
    if (util::Error err = co_await msg::WriteMsg(*conn_, m)) {
      conn_->Debug("Failed to write a control message: %s", err.Message());
      conn_->Close();
      queue_.clear();
      break;
    }
  }
  writing_ = false;
}

asio::awaitable<void> ControlSession::watch() {
  const auto idle = ctx_->settings.controlIdleTimeout;
  const auto tick = std::max<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(1));
  while (!ended_) {
    watchdog_.expires_after(tick);
    co_await watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ended_) break;
    auto silent = std::chrono::nanoseconds(nowNanos() - lastHeard_.load());
    if (silent > idle) {
      conn_->Info("Closing the control connection: silent for %d ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
      // A client that stopped answering pings will not answer visitors
      // either: its spares, and the proxy connections that visitors wait
      // on, go with it.
      client_->pool.Abandon(this);
      client_->mux.Withdraw(this);
      conn_->Close();
      break;
    }
  }
}

}  // namespace holvo::server
