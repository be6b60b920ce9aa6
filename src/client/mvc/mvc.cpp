/*
 * Maps connection states to string literals, so the returned views never dangle.
 */
#include "client/mvc/mvc.h"

namespace holvo::client::mvc {

std::string_view ConnStatusText(ConnStatus status) {
  switch (status) {
    case ConnConnecting:
      return "connecting";
    case ConnReconnecting:
      return "reconnecting";
    case ConnOnline:
      return "online";
  }
  // A status cast from 3 matches no case and lands here.
  return "unknown";
}

}  // namespace holvo::client::mvc
