// Printf-style formatting with the verbs and markers that our messages use:
// %s %d %x %X %v %q %t %c %f (with width, precision and the - and 0 flags) and
// %%. %v prints a value in its natural form (an error as its message, a list
// as "[a b c]"). A directive that does not fit its argument prints a marker
// such as "%!d(string=abc)", a missing argument "%!d(MISSING)", left-over
// arguments "%!(EXTRA int=1)" and a lone percent sign at the end "%!(NOVERB)".
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace holvo::util {

class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, String, Bool, Error, List, Nil };

  Kind kind = Kind::Nil;
  std::string typeName;  // shown in markers, e.g. "int" or "string"
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;  // text of String and Error
  std::vector<FmtArg> list;
};

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
FmtArg MakeFmtArg(const T& v);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
FmtArg MakeFmtArg(const T& v) {
  FmtArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::Bool;
    a.typeName = "bool";
    a.i = v ? 1 : 0;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::Int;
    a.typeName = "int32";
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.typeName = sizeof(D) == 8 ? "int64" : sizeof(D) == 4 ? "int" : "int16";
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::Uint;
    a.typeName = sizeof(D) == 8 ? "uint64" : sizeof(D) == 4 ? "uint32" : sizeof(D) == 2 ? "uint16" : "uint8";
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::Int;
    a.typeName = "int";
    a.i = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::Float;
    a.typeName = "float64";
    a.f = v;
  } else if constexpr (std::is_same_v<D, Error>) {
    if (v) {
      a.kind = FmtArg::Kind::Error;
      a.typeName = "*errors.errorString";
      a.s = v.Message();
    } else {
      a.kind = FmtArg::Kind::Nil;
      a.typeName = "<nil>";
    }
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::String;
    a.typeName = "string";
    a.s = std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FmtArg::Kind::Nil;
    a.typeName = "<nil>";
  } else if constexpr (detail::IsVector<D>::value) {
    a.kind = FmtArg::Kind::List;
    a.typeName = "[]";
    for (const auto& e : v) a.list.push_back(MakeFmtArg(e));
    if (!a.list.empty()) a.typeName += a.list.front().typeName;
  } else if constexpr (HasStringMethod<D>) {
    a.kind = FmtArg::Kind::String;
    a.typeName = "stringer";
    a.s = v.String();
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted");
  }
  return a;
}

std::string Vsprintf(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::array<FmtArg, sizeof...(A)> converted{MakeFmtArg(args)...};
  return Vsprintf(format, converted);
}

// A text in double quotes with Go-style escapes (what %q prints).
std::string Quote(std::string_view s);

// An error whose message is the formatted text.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Sprintf(format, args...));
}

}  // namespace holvo::util
