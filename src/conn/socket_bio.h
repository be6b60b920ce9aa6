// The BIO under a TLS layer that works on the socket itself: OpenSSL's
// reads and writes are recv and send on the non-blocking socket, so every
// byte is copied once each way and an idle stream holds no buffer here.
#pragma once

#include <openssl/bio.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace holvo::conn {

// What the BIO shares with the TLS layer above it.
struct SocketBio {
  int fd = -1;
  bool eof = false;   // the peer ended its side
  int lastErrno = 0;  // of the latest failed send or recv
  // The records of one write are gathered and sent together (a 64 KiB
  // chunk is four records); while some wait to be sent, later records
  // queue behind them, so that they leave in order.
  bool gathering = false;
  std::string pending;
  std::size_t pendingSent = 0;
};

// A BIO over state, which must outlive it.
BIO* NewSocketBio(SocketBio& state);

// One send, retried when a signal interrupts it; never raises SIGPIPE.
ssize_t SendSome(int fd, const char* data, std::size_t size);

bool WouldBlock(int err);

}  // namespace holvo::conn
