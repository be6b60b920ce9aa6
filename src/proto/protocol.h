// Protocol wrappers: what a tunnel's traffic passes through on its way to
// the local service. Tcp watches nothing; Http (proto/http.h) captures
// HTTP transactions from copies of the traffic.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "conn/conn.h"

namespace holvo::proto {

class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual std::string GetName() const = 0;
  // Returns the connection to use in place of c. ctx is stored unchanged in
  // every transaction captured on it (the client passes a ConnectionContext).
  virtual conn::ConnPtr WrapConn(conn::ConnPtr c, std::any ctx) = 0;
};

using ProtocolPtr = std::shared_ptr<Protocol>;

}  // namespace holvo::proto
