// A JSON writer that produces exactly the bytes our peers and the inspector
// page expect: members in the order written, no white space, and strings
// escaped as Go's encoder does (<, >, & as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace holvo::util {

// The JSON string literal for s, quotes included.
std::string JsonQuote(std::string_view s);
// The same, appended to out.
void AppendJsonQuote(std::string& out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view s);
  // A text of exactly n bytes that never need an escape (Base64), which
  // fill(char* at) writes in place, into the output itself: the bytes are
  // not looked at (the caller vouches for them) and the text is not copied
  // on the way.
  template <class Fill>
  JsonWriter& PlainString(std::size_t n, Fill&& fill) {
    beforeValue();
    out_ += '"';
    std::size_t at = out_.size();
    out_.resize(at + n);
    fill(out_.data() + at);
    out_ += '"';
    return *this;
  }
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Already-encoded JSON, inserted as one value.
  JsonWriter& Raw(std::string_view json);

  // Room for a text of n bytes, when its length is known beforehand.
  void Reserve(std::size_t n) { out_.reserve(n); }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

}  // namespace holvo::util
