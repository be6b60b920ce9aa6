// holvod's limits and time bounds, in one place. Every wait on a peer is
// bounded by one of these; tests shrink them through Settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace holvo::server {

// A new connection on the tunnel port has this long for its TLS handshake
// and its first message (Auth or RegProxy).
inline constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};
// holvo pings every 20 seconds; a control connection silent for three
// times as long is taken for dead and closed.
inline constexpr std::chrono::milliseconds kControlIdleTimeout{60'000};
// How long a visitor waits for a proxy connection from the tunnel's
// client before it is answered with 502 (http, https) or closed (tcp).
inline constexpr std::chrono::milliseconds kProxyWaitTimeout{10'000};
// How long a visitor has for its TLS handshake (https) and the head of
// its first request (http, https).
inline constexpr std::chrono::milliseconds kVisitorHeadTimeout{30'000};
// After an error page, how long the visitor may still send before we
// close: closing with unread input sends a reset that can destroy the
// page before the visitor has read it.
inline constexpr std::chrono::milliseconds kLingerAfterError{1'000};
// A client whose control connection dropped keeps its tunnels, and their
// URLs, this long for its return.
inline constexpr std::chrono::milliseconds kReconnectGrace{60'000};
// How often released reservations are looked for.
inline constexpr std::chrono::milliseconds kSweepInterval{1'000};
// A connection to the metrics address has this long for each request
// and its answer; only so many are served at once.
inline constexpr std::chrono::milliseconds kMetricsRequestTimeout{10'000};
inline constexpr std::size_t kMaxMetricsConnections = 16;

// Spare proxy connections kept ready per client, asked for ahead of need
// so that a visitor rarely waits for a fresh TLS connection.
inline constexpr std::size_t kProxyPoolDepth = 4;
// Idle proxy connections held per client at most; more are closed.
inline constexpr std::size_t kMaxWaitingProxies = 64;
inline constexpr std::size_t kMaxTunnelsPerClient = 32;
// Each tcp tunnel holds a listening socket of its own: fewer of them.
inline constexpr std::size_t kMaxTcpTunnelsPerClient = 8;
// Proxy connections taken beyond the ReqProxy messages sent for them.
// Anyone who knows a client id can register a proxy connection for it, so
// any surplus is a place where a stranger's connection could receive a
// visitor: none by default.
inline constexpr std::size_t kMaxUnaskedProxies = 0;
// Connections on the tunnel port from one source address that have not
// yet sent their first message (in their TLS handshake or before Auth or
// RegProxy); more are closed at once. A busy client makes a few at a time
// for its visitors.
inline constexpr std::size_t kMaxUnauthenticatedPerAddress = 128;
// Control sessions from one source address (clients behind one NAT share
// it); more are refused.
inline constexpr std::size_t kMaxClientsPerAddress = 32;
// Before Auth a frame holds a few short strings: larger ones are refused
// before a byte of their body is read.
inline constexpr std::size_t kMaxPreAuthFrame = 4 * 1024;
// The head of a visitor's first request must fit in this many bytes.
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;
// Control messages queued for a client that does not read; past this the
// connection is closed.
inline constexpr std::size_t kMaxQueuedControlMessages = 1024;

// Multiplexed connections that one control session may hold: each runs
// on one loop of the client's and one of ours. Zero offers none.
inline constexpr std::size_t kMaxMuxConnections = 8;
// A multiplexed connection is pinged after this long; one from which
// nothing came within the timeout of the PING is closed, and its client's
// visitors go over proxy connections until a new one is up.
inline constexpr std::chrono::milliseconds kMuxPingInterval{10'000};
inline constexpr std::chrono::milliseconds kMuxPingTimeout{10'000};

// Links between the nodes of a cluster. A forwarding node keeps
// long-lived links to each node it forwards to, each carrying many
// visitors (one stream each): one on each connection loop, up to this
// many, so that a visitor joins its stream without leaving its loop.
inline constexpr std::size_t kNodeLinksPerPeer = 64;
// The forwarding node pings each link this often and closes one from
// which nothing came within the ping bound: the peer node is dead or cut
// off, and the link's visitors are reset at once rather than when TCP
// gives up.
inline constexpr std::chrono::milliseconds kNodeLinkPingInterval{5'000};
inline constexpr std::chrono::milliseconds kNodeLinkPingTimeout{15'000};
// The owner pings each link after half of this and closes one from which
// nothing came within the other half.
inline constexpr std::chrono::milliseconds kNodeLinkIdleTimeout{30'000};
// What a misbehaving peer node can make the other hold on one link:
// streams at once, each with at most a stream window received and unread.
inline constexpr std::uint32_t kNodeLinkMaxStreams = 1024;
inline constexpr std::int32_t kNodeLinkStreamWindow = 1 << 20;
// Opening a link: the connect and the TLS handshake together.
inline constexpr std::chrono::milliseconds kNodeDialTimeout{5'000};

struct Settings {
  std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout;
  std::chrono::milliseconds controlIdleTimeout = kControlIdleTimeout;
  std::chrono::milliseconds proxyWaitTimeout = kProxyWaitTimeout;
  std::chrono::milliseconds visitorHeadTimeout = kVisitorHeadTimeout;
  std::chrono::milliseconds lingerAfterError = kLingerAfterError;
  std::chrono::milliseconds reconnectGrace = kReconnectGrace;
  std::chrono::milliseconds sweepInterval = kSweepInterval;
  std::size_t proxyPoolDepth = kProxyPoolDepth;
  std::size_t maxWaitingProxies = kMaxWaitingProxies;
  std::size_t maxTunnelsPerClient = kMaxTunnelsPerClient;
  std::size_t maxTcpTunnelsPerClient = kMaxTcpTunnelsPerClient;
  std::size_t maxUnaskedProxies = kMaxUnaskedProxies;
  std::size_t maxUnauthenticatedPerAddress = kMaxUnauthenticatedPerAddress;
  std::size_t maxClientsPerAddress = kMaxClientsPerAddress;
  std::size_t maxPreAuthFrame = kMaxPreAuthFrame;
  std::size_t maxRequestHead = kMaxRequestHead;
  std::size_t maxQueuedControlMessages = kMaxQueuedControlMessages;
  std::size_t maxMuxConnections = kMaxMuxConnections;
  std::size_t nodeLinksPerPeer = kNodeLinksPerPeer;
  std::chrono::milliseconds nodeLinkPingInterval = kNodeLinkPingInterval;
  std::chrono::milliseconds nodeLinkPingTimeout = kNodeLinkPingTimeout;
  std::chrono::milliseconds nodeLinkIdleTimeout = kNodeLinkIdleTimeout;
  std::uint32_t nodeLinkMaxStreams = kNodeLinkMaxStreams;
  std::int32_t nodeLinkStreamWindow = kNodeLinkStreamWindow;
  std::chrono::milliseconds nodeDialTimeout = kNodeDialTimeout;
  std::chrono::milliseconds muxPingInterval = kMuxPingInterval;
  std::chrono::milliseconds muxPingTimeout = kMuxPingTimeout;
};

}  // namespace holvo::server
