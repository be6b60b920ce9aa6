// UTF-8 decoding shared by the formatter, the JSON writer, the inspector's
// records and the dashboard. A sequence is valid only in its shortest form,
// outside the surrogates and at most U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace holvo::util {

inline constexpr std::uint32_t kReplacementRune = 0xFFFD;

// The length of the valid sequence that starts at s[i] (1 to 4), with its
// code point in *rune; 0 when the byte there starts none.
std::size_t RuneLength(std::string_view s, std::size_t i, std::uint32_t* rune = nullptr);

// True when every byte of s belongs to a valid sequence.
bool ValidUtf8(std::string_view s);

// The UTF-8 bytes of a code point.
std::string EncodeRune(std::uint32_t rune);

}  // namespace holvo::util
