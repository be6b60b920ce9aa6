/*
 * Connects OpenSSL to a non-blocking socket through a custom BIO. Its callbacks reach the shared
 * SocketBio through the BIO's data pointer and leave the end of input or a failing errno there for
 * the TLS layer. A full or empty socket is signalled by retry flags instead, which OpenSSL reports
 * as a wait. Queued records are sent by the TLS layer, not from here.
 */
#include "conn/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>

namespace holvo::conn {

namespace {

SocketBio& bioState(BIO* bio) { return *static_cast<SocketBio*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto& state = bioState(bio);
  BIO_clear_retry_flags(bio);
  // Sending directly while older bytes are queued would put records out of order. Queued data
  // counts as fully written.
  if (state.gathering || !state.pending.empty()) {
    state.pending.append(data, size);
    *written = size;
    return 1;
  }
  ssize_t n = SendSome(state.fd, data, size);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (WouldBlock(errno)) {
    BIO_set_retry_write(bio);
  } else {
    state.lastErrno = errno;
  }
  return 0;
}

int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto& state = bioState(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(state.fd, data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      // With no retry flag set, OpenSSL takes the 0 as final and can ask BIO_CTRL_EOF whether the
      // peer ended.
      state.eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) {
      BIO_set_retry_read(bio);
    } else {
      state.lastErrno = errno;
    }
    return 0;
  }
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes during the handshake and treats a failure as fatal, so this reports success.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return bioState(bio).eof ? 1 : 0;
    default:
      return 0;
  }
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// socket the peer has closed; send with MSG_NOSIGNAL does not.
BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "holvo socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewSocketBio(SocketBio& state) {
  BIO* bio = BIO_new(socketBioMethod());
  BIO_set_data(bio, &state);
  // OpenSSL refuses reads and writes on a BIO not marked as initialised.
  BIO_set_init(bio, 1);
  return bio;
}

ssize_t SendSome(int fd, const char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace holvo::conn
