// The process-wide pseudo-random generator and the identifiers drawn from
// it. Identifiers are not secret and not meant to be unguessable: they name
// tunnel requests, transactions and connections in logs and in the
// inspector. Only the seed comes from the system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace holvo::util {

// Reseeds the process-wide generator; the same seed gives the same draws.
void Seed(std::int64_t seed);

// A non-negative 63-bit draw.
std::int64_t Int63();

// A non-negative 31-bit draw: the top bits of Int63(). Connections use it
// as their number.
std::int32_t Int31();

// 2n lower-case hexadecimal digits: n bytes taken four at a time from
// 32-bit draws (Int63() >> 31), lowest byte first.
std::string RandId(std::size_t n);

// 8 bytes from the system's secure random source, read least significant
// byte first.
Result<std::int64_t> RandomSeed();

}  // namespace holvo::util
