// The field lists of the control messages, in wire order, so that packing,
// decoding, describing and masking all walk the same table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "msg/msg.h"

namespace holvo::msg::detail {

template <class R, class V>
struct Field {
  std::string_view name;
  V R::*member;
  bool omitEmpty = false;  // an extension: not written (nor described) while empty
};

template <class R>
constexpr auto fieldsOf() {
  if constexpr (std::is_same_v<R, Auth>) {
    using F = Field<Auth, std::string>;
    return std::make_tuple(F{"Version", &Auth::Version}, F{"MmVersion", &Auth::MmVersion}, F{"User", &Auth::User},
                           F{"Password", &Auth::Password}, F{"OS", &Auth::OS}, F{"Arch", &Auth::Arch},
                           F{"ClientId", &Auth::ClientId});
  } else if constexpr (std::is_same_v<R, AuthResp>) {
    using F = Field<AuthResp, std::string>;
    return std::make_tuple(F{"Version", &AuthResp::Version}, F{"MmVersion", &AuthResp::MmVersion},
                           F{"ClientId", &AuthResp::ClientId}, F{"Error", &AuthResp::Error},
                           F{"MuxToken", &AuthResp::MuxToken, true});
  } else if constexpr (std::is_same_v<R, ReqTunnel>) {
    using F = Field<ReqTunnel, std::string>;
    return std::make_tuple(F{"Category", &ReqTunnel::Category}, F{"ReqId", &ReqTunnel::ReqId},
                           F{"Protocol", &ReqTunnel::Protocol}, F{"Hostname", &ReqTunnel::Hostname},
                           F{"Subdomain", &ReqTunnel::Subdomain}, F{"HttpAuth", &ReqTunnel::HttpAuth},
                           Field<ReqTunnel, std::uint16_t>{"RemotePort", &ReqTunnel::RemotePort});
  } else if constexpr (std::is_same_v<R, NewTunnel>) {
    using F = Field<NewTunnel, std::string>;
    return std::make_tuple(F{"ReqId", &NewTunnel::ReqId}, F{"Url", &NewTunnel::Url},
                           F{"Protocol", &NewTunnel::Protocol}, F{"Error", &NewTunnel::Error});
  } else if constexpr (std::is_same_v<R, RegProxy>) {
    return std::make_tuple(Field<RegProxy, std::string>{"ClientId", &RegProxy::ClientId});
  } else if constexpr (std::is_same_v<R, StartProxy>) {
    using F = Field<StartProxy, std::string>;
    return std::make_tuple(F{"Url", &StartProxy::Url}, F{"ClientAddr", &StartProxy::ClientAddr});
  } else if constexpr (std::is_same_v<R, RegMux>) {
    using F = Field<RegMux, std::string>;
    return std::make_tuple(F{"ClientId", &RegMux::ClientId}, F{"MuxToken", &RegMux::MuxToken});
  } else {
    static_assert(std::is_same_v<R, ReqProxy> || std::is_same_v<R, Ping> || std::is_same_v<R, Pong>);
    return std::tuple<>{};
  }
}

// Calls f(name, value) for every field of r in wire order; value is a
// reference into r (const when r is).
template <class R, class F>
void forEachField(R& r, F&& f) {
  std::apply([&](auto... field) { (f(field.name, r.*(field.member)), ...); },
             fieldsOf<std::remove_const_t<R>>());
}

// The same, without the extensions that are empty: what is written.
template <class R, class F>
void forEachWrittenField(R& r, F&& f) {
  std::apply(
      [&](auto... field) {
        auto one = [&](auto fld) {
          const auto& value = r.*(fld.member);
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            if (fld.omitEmpty && value.empty()) return;
          }
          f(fld.name, value);
        };
        (one(field), ...);
      },
      fieldsOf<std::remove_const_t<R>>());
}

// Names in the order of Message's alternatives, which is also the order in
// which the types are registered.
inline constexpr std::array<std::string_view, std::variant_size_v<Message>> kTypeNames = {
    "Auth", "AuthResp", "ReqTunnel", "NewTunnel", "RegProxy", "ReqProxy", "StartProxy", "Ping", "Pong", "RegMux"};

template <class R, std::size_t I = 0>
constexpr std::size_t indexOf() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Message>, R>) {
    return I;
  } else {
    return indexOf<R, I + 1>();
  }
}

template <class R>
constexpr std::string_view typeNameOf() {
  return kTypeNames[indexOf<R>()];
}

}  // namespace holvo::msg::detail
