// What a visitor's CONNECT stream carries beside the pseudo-headers: what
// a proxy connection's StartProxy carries.
#pragma once

namespace holvo::mux {

inline constexpr const char* kUrlHeader = "url";                // the tunnel's public URL
inline constexpr const char* kClientAddrHeader = "client-addr";  // the visitor's address

}  // namespace holvo::mux
