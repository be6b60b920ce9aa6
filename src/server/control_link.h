// ControlLink: a client's control session as the rest of the server sees
// it: the way to ask that client for proxy connections, and to end the
// session when a newer one takes its place.
#pragma once

namespace holvo::server {

class ControlLink {
 public:
  virtual ~ControlLink() = default;
  // Queues one ReqProxy; never waits. Safe from any thread.
  virtual void RequestProxy() = 0;
  // Closes the control connection. Safe from any thread.
  virtual void Close() = 0;
};

}  // namespace holvo::server
