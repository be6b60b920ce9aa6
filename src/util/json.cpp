/*
 * Builds JSON text by appending to one string, with no tree in between. Each value and key first
 * passes through beforeValue(), which decides from the innermost open container and the afterKey_
 * flag whether a comma is due. Keys and strings then go through AppendJsonQuote, which copies
 * plain runs whole and handles the other characters singly. The writer does not check its callers:
 * they must pair each Begin with its End and follow each Key with one value.
 */
#include "util/json.h"

#include "util/utf8.h"

#include <cstddef>

namespace holvo::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// A printable ASCII byte that is written as it is.
bool plainByte(unsigned char c) {
  // Bytes from 0x80 up are left out because they must first be checked as UTF-8.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonQuote(out, s);
  return out;
}

void AppendJsonQuote(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes that need no escape (Base64 text is nothing else) are
    // copied whole.
    std::size_t run = i;
    while (run < s.size() && plainByte(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // An invalid sequence is judged one byte at a time, so each of its
    // bytes is replaced on its own.
    std::uint32_t code = 0;
    std::size_t len = RuneLength(s, i, &code);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      // Valid JSON, but they end lines in JavaScript source.
      appendUnicodeEscape(out, code);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

// Writes the comma that separates members. A value right after its key needs none, and at the top
// level first_ is empty, so nothing is written. For {"a":1,"b":2} the key "a" finds true in first_
// and clears it, 1 is let through by afterKey_, and the key "b" finds false and writes the comma.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // Back to the enclosing container, whose flag was cleared when this object began, so its next
  // member gets a comma.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

// The key takes the comma for the whole member, and afterKey_ keeps the value from adding another.
JsonWriter& JsonWriter::Key(std::string_view name) {
  beforeValue();
  AppendJsonQuote(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonQuote(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text is appended unchecked, so it must be exactly one complete value; an empty text would
// leave a key without a value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace holvo::util
