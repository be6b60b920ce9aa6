// Addresses of the configuration: bare ports, the host they get, and the
// free-port fallback for the inspector. Exposed for tests.
#pragma once

#include <string>

#include "util/error.h"

namespace holvo::client {

// A bare port gets a host: "3000" and ":3000" become "127.0.0.1:3000".
// `name` says in the error which setting was wrong: "Invalid address
// <name> '<addr>': <why>".
util::Result<std::string> normalizeAddress(const std::string& addr, const std::string& name);

// The address unchanged when its port is free to listen on, else the same
// host with a free port.
util::Result<std::string> uniqueAddress(const std::string& addr);

}  // namespace holvo::client
