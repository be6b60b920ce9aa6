#include "util/format.h"

#include "util/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace holvo::util {
namespace {

struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

std::string Pad(std::string body, const Spec& spec, bool numeric) {
  if (spec.width < 0) return body;
  // Width counts characters, not bytes, as users see them.
  int chars = 0;
  for (unsigned char c : body) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  if (chars >= spec.width) return body;
  std::size_t fill = static_cast<std::size_t>(spec.width - chars);
  if (spec.minus) return body + std::string(fill, ' ');
  if (spec.zero && numeric) {
    std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    return body.substr(0, signLen) + std::string(fill, '0') + body.substr(signLen);
  }
  return std::string(fill, ' ') + body;
}

std::string Digits(std::uint64_t v, int base, bool upper) {
  if (v == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (v) {
    out.insert(out.begin(), digits[v % static_cast<unsigned>(base)]);
    v /= static_cast<unsigned>(base);
  }
  return out;
}

std::string Integer(bool negative, std::uint64_t magnitude, int base, bool upper, const Spec& spec) {
  std::string body = Digits(magnitude, base, upper);
  if (spec.precision >= 0 && static_cast<int>(body.size()) < spec.precision) {
    body.insert(0, static_cast<std::size_t>(spec.precision) - body.size(), '0');
  }
  if (spec.sharp && base == 16) body = (upper ? "0X" : "0x") + body;
  if (negative) {
    body = "-" + body;
  } else if (spec.plus) {
    body = "+" + body;
  } else if (spec.space) {
    body = " " + body;
  }
  return body;
}

std::string FixedFloat(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  return std::string(buf, r.ptr);
}

// Go's %v for floats: the shortest representation, in exponent form only
// when the exponent is below -4 or at least 21.
std::string NaturalFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  if (exponent < -4 || exponent >= 21) {
    // Go writes at least two exponent digits: 1e+21, 1.5e-07.
    std::string mant = sci.substr(0, e);
    char sign = exponent < 0 ? '-' : '+';
    int mag = std::abs(exponent);
    return mant + "e" + sign + (mag < 10 ? "0" : "") + std::to_string(mag);
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatArg(const FmtArg& a, const Spec& spec, bool& ok);

std::string Natural(const FmtArg& a) {
  Spec v;
  v.verb = 'v';
  bool ok = true;
  return FormatArg(a, v, ok);
}

std::string BadVerb(const FmtArg& a, char verb) {
  std::string out = "%!";
  out += verb;
  out += "(";
  if (a.kind == FmtArg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += a.typeName + "=" + Natural(a);
  }
  out += ")";
  return out;
}

std::string HexBytes(std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FormatArg(const FmtArg& a, const Spec& spec, bool& ok) {
  ok = true;
  char verb = spec.verb;
  switch (a.kind) {
    case FmtArg::Kind::List: {
      if (verb == 'q' || verb == 'x' || verb == 'X' || verb == 's' || verb == 'v' || verb == 'd' || verb == 'f') {
        std::string out = "[";
        for (std::size_t i = 0; i < a.list.size(); ++i) {
          if (i) out += " ";
          bool elemOk = true;
          Spec inner = spec;
          std::string e = FormatArg(a.list[i], inner, elemOk);
          out += elemOk ? e : BadVerb(a.list[i], verb);
        }
        return out + "]";
      }
      break;
    }
    case FmtArg::Kind::Nil:
      if (verb == 'v' || verb == 's') return Pad("<nil>", spec, false);
      break;
    case FmtArg::Kind::Bool:
      if (verb == 'v' || verb == 't') return Pad(a.i ? "true" : "false", spec, false);
      break;
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint: {
      bool negative = a.kind == FmtArg::Kind::Int && a.i < 0;
      std::uint64_t mag = a.kind == FmtArg::Kind::Uint ? a.u
                          : negative                  ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(a.i)
                                                      : static_cast<std::uint64_t>(a.i);
      switch (verb) {
        case 'v':
        case 'd':
          return Pad(Integer(negative, mag, 10, false, spec), spec, true);
        case 'x':
          return Pad(Integer(negative, mag, 16, false, spec), spec, true);
        case 'X':
          return Pad(Integer(negative, mag, 16, true, spec), spec, true);
        case 'c':
          return Pad(EncodeRune(static_cast<std::uint32_t>(mag)), spec, false);
        default:
          break;
      }
      break;
    }
    case FmtArg::Kind::Float:
      switch (verb) {
        case 'v':
          if (spec.precision < 0) return Pad(NaturalFloat(a.f), spec, true);
          [[fallthrough]];
        case 'f':
        case 'F': {
          std::string body = FixedFloat(a.f, spec.precision < 0 ? 6 : spec.precision);
          if (spec.plus && a.f >= 0) body = "+" + body;
          return Pad(body, spec, true);
        }
        default:
          break;
      }
      break;
    case FmtArg::Kind::String:
    case FmtArg::Kind::Error: {
      switch (verb) {
        case 'v':
        case 's': {
          std::string body = a.s;
          if (spec.precision >= 0) {
            // Precision truncates to that many characters.
            std::size_t i = 0;
            int chars = 0;
            while (i < body.size() && chars < spec.precision) {
              ++i;
              while (i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) ++i;
              ++chars;
            }
            body.resize(i);
          }
          return Pad(body, spec, false);
        }
        case 'q':
          return Pad(Quote(a.s), spec, false);
        case 'x':
          return Pad(HexBytes(a.s, false), spec, false);
        case 'X':
          return Pad(HexBytes(a.s, true), spec, false);
        default:
          break;
      }
      break;
    }
  }
  ok = false;
  return {};
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy a well-formed multi-byte sequence as it is; escape a stray byte.
    std::size_t len = RuneLength(s, i);
    if (len != 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
    }
  }
  return out + "\"";
}

std::string Vsprintf(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  std::size_t argIndex = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      std::size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = format.size();
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    Spec spec;
    // Flags.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (f == '0') {
        spec.zero = !spec.minus;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      spec.width = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        spec.width = spec.width * 10 + (format[i] - '0');
        ++i;
      }
    }
    // Precision.
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        spec.precision = spec.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argIndex >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[argIndex++];
    bool ok = true;
    std::string piece = FormatArg(arg, spec, ok);
    out += ok ? piece : BadVerb(arg, spec.verb);
  }
  if (argIndex < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argIndex; k < args.size(); ++k) {
      if (k > argIndex) out += ", ";
      out += args[k].typeName + "=" + Natural(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace holvo::util
