/*
 * Builds printf-style text in the manner of Go's fmt, from a format string and arguments that
 * carry their own kind. Vsprintf reads each directive into a Directive and passes it with the next
 * argument to FormatArg, which chooses a rendering by kind and verb and leaves the width to Pad.
 * Mistakes in the format are reported in the text itself: a verb that does not fit, a missing
 * argument and a surplus one each leave a note starting with "%!". Calls share no state.
 */
#include "util/format.h"

#include "util/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace holvo::util {
namespace {

struct Directive {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  // In width and precision, -1 means not given, which keeps "%.0f" apart from "%f".
  int width = -1;
  int precision = -1;
  char verb = 0;
};

std::string Pad(std::string body, const Directive& directive, bool numeric) {
  if (directive.width < 0) return body;
  // Width counts characters, not bytes, as users see them.
  int chars = 0;
  for (unsigned char c : body) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others are counted.
    if ((c & 0xC0) != 0x80) ++chars;
  }
  if (chars >= directive.width) return body;
  std::size_t fill = static_cast<std::size_t>(directive.width - chars);
  if (directive.minus) return body + std::string(fill, ' ');
  if (directive.zero && numeric) {
    // Zeros go between the sign and the digits: -5 with "%04d" becomes "-005", not "00-5".
    std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    return body.substr(0, signLen) + std::string(fill, '0') + body.substr(signLen);
  }
  return std::string(fill, ' ') + body;
}

std::string Digits(std::uint64_t v, int base, bool upper) {
  // The loop below would give an empty string for zero. For 26 in base 16 it puts "a" first, then
  // "1" in front of it.
  if (v == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (v) {
    out.insert(out.begin(), digits[v % static_cast<unsigned>(base)]);
    v /= static_cast<unsigned>(base);
  }
  return out;
}

std::string Integer(bool negative, std::uint64_t magnitude, int base, bool upper, const Directive& directive) {
  std::string body = Digits(magnitude, base, upper);
  // Precision is the least number of digits: 7 with "%.3d" gives "007". It is applied before the
  // prefix and sign, so neither counts towards it.
  if (directive.precision >= 0 && static_cast<int>(body.size()) < directive.precision) {
    body.insert(0, static_cast<std::size_t>(directive.precision) - body.size(), '0');
  }
  if (directive.sharp && base == 16) body = (upper ? "0X" : "0x") + body;
  // The sign goes on last, in front of any prefix: -255 with "%#x" gives "-0xff".
  if (negative) {
    body = "-" + body;
  } else if (directive.plus) {
    body = "+" + body;
  } else if (directive.space) {
    body = " " + body;
  }
  return body;
}

std::string FixedFloat(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  // to_chars writes no terminating zero, so the end it returns sets the length.
  return std::string(buf, r.ptr);
}

// Go's %v for floats: the shortest representation, in exponent form only
// when the exponent is below -4 or at least 21.
std::string NaturalFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // The scientific form is made first because it shows the decimal exponent directly: 1e21 has
  // exponent 21 and keeps that form, while 1e20 is written out as a 1 and twenty zeros.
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

// Declared early because FormatArg, Natural and BadVerb call one another.
std::string FormatArg(const FmtArg& a, const Directive& directive, bool& ok);

// The verb v is accepted for each kind that FormatArg handles, so ok needs no check here, and
// BadVerb can use this without ending up in itself again.
std::string Natural(const FmtArg& a) {
  Directive v;
  v.verb = 'v';
  bool ok = true;
  return FormatArg(a, v, ok);
}

// A string "hi" with typeName "string" under "%d" gives "%!d(string=hi)".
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

std::string FormatArg(const FmtArg& a, const Directive& directive, bool& ok) {
  ok = true;
  char verb = directive.verb;
  switch (a.kind) {
    case FmtArg::Kind::List: {
      if (verb == 'q' || verb == 'x' || verb == 'X' || verb == 's' || verb == 'v' || verb == 'd' || verb == 'f') {
        std::string out = "[";
        for (std::size_t i = 0; i < a.list.size(); ++i) {
          if (i) out += " ";
          bool elemOk = true;
          // Each element gets the full directive, so the width applies per element and not to the
          // list: 1 and 2 with "%3d" give "[  1   2]". An element that refuses the verb is noted
          // in its place, and the rest still print.
          Directive inner = directive;
          std::string e = FormatArg(a.list[i], inner, elemOk);
          out += elemOk ? e : BadVerb(a.list[i], verb);
        }
        return out + "]";
      }
      break;
    }
    case FmtArg::Kind::Nil:
      if (verb == 'v' || verb == 's') return Pad("<nil>", directive, false);
      break;
    case FmtArg::Kind::Bool:
      if (verb == 'v' || verb == 't') return Pad(a.i ? "true" : "false", directive, false);
      break;
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint: {
      bool negative = a.kind == FmtArg::Kind::Int && a.i < 0;
      // Negating in unsigned arithmetic is defined even for the smallest 64-bit value, whose
      // magnitude, 2^63, does not fit the signed type.
      std::uint64_t mag = a.kind == FmtArg::Kind::Uint ? a.u
                          : negative                  ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(a.i)
                                                      : static_cast<std::uint64_t>(a.i);
      switch (verb) {
        case 'v':
        case 'd':
          return Pad(Integer(negative, mag, 10, false, directive), directive, true);
        case 'x':
          return Pad(Integer(negative, mag, 16, false, directive), directive, true);
        case 'X':
          return Pad(Integer(negative, mag, 16, true, directive), directive, true);
        case 'c':
          return Pad(EncodeRune(static_cast<std::uint32_t>(mag)), directive, false);
        default:
          break;
      }
      break;
    }
    case FmtArg::Kind::Float:
      switch (verb) {
        case 'v':
          // With a precision, "%v" takes the fixed form instead: 3.14159 with "%.2v" gives "3.14".
          if (directive.precision < 0) return Pad(NaturalFloat(a.f), directive, true);
          [[fallthrough]];
        case 'f':
        case 'F': {
          std::string body = FixedFloat(a.f, directive.precision < 0 ? 6 : directive.precision);
          if (directive.plus && a.f >= 0) body = "+" + body;
          return Pad(body, directive, true);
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
          if (directive.precision >= 0) {
            // Precision truncates to that many characters.
            std::size_t i = 0;
            int chars = 0;
            // Each round takes one leading byte and its continuation bytes, so a character is
            // never cut in half: "héllo" with "%.2s" keeps the three bytes of "hé".
            while (i < body.size() && chars < directive.precision) {
              ++i;
              while (i < body.size() && (static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) ++i;
              ++chars;
            }
            body.resize(i);
          }
          return Pad(body, directive, false);
        }
        case 'q':
          return Pad(Quote(a.s), directive, false);
        case 'x':
          return Pad(HexBytes(a.s, false), directive, false);
        case 'X':
          return Pad(HexBytes(a.s, true), directive, false);
        default:
          break;
      }
      break;
    }
  }
  // Each break above ends here: the verb does not fit the kind, and the caller writes the BadVerb
  // note instead.
  ok = false;
  return {};
}

}  // namespace

// ASCII control characters, quotes and backslashes come out escaped, so a line break in the input
// cannot split the output line.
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
    // A length of zero marks a byte that starts no well-formed sequence; only that byte is
    // escaped, and scanning resumes at the next one.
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
      // Literal text up to the next percent sign is copied in one piece.
      std::size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = format.size();
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    Directive directive;
    // Flags.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        directive.minus = true;
        directive.zero = false;
      } else if (f == '0') {
        // Minus wins over zero in either order, so "%-05d" and "%0-5d" both pad with blanks on the
        // right.
        directive.zero = !directive.minus;
      } else if (f == '+') {
        directive.plus = true;
      } else if (f == '#') {
        directive.sharp = true;
      } else if (f == ' ') {
        directive.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      directive.width = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        directive.width = directive.width * 10 + (format[i] - '0');
        ++i;
      }
    }
    // Precision.
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means precision zero: 2.7 with "%.f" gives "3".
      directive.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        directive.precision = directive.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    // The format ended inside a directive: "100%" gives "100%!(NOVERB)". Leaving the loop still
    // lets the check for surplus arguments run.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    directive.verb = format[i++];
    if (directive.verb == '%') {
      out += '%';
      continue;
    }
    // With the single argument 1, "%d %d" gives "1 %!d(MISSING)".
    if (argIndex >= args.size()) {
      out += "%!";
      out += directive.verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when the verb does not fit it, so later directives keep their
    // own arguments.
    const FmtArg& arg = args[argIndex++];
    bool ok = true;
    std::string piece = FormatArg(arg, directive, ok);
    out += ok ? piece : BadVerb(arg, directive.verb);
  }
  // Surplus arguments are listed with type and value: "a" with an extra 5 of typeName "int" gives
  // "a%!(EXTRA int=5)".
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
