// holvod's configuration file. YAML: a mapping whose keys are the names of
// the command-line options (tunnelAddr, tlsCrt, log-level, ...), each with
// a single value; authtokens may also be a list. Every option the command
// line has can be set here, and the command line wins: an option it gave
// keeps its value.
#pragma once

#include <string>

#include "util/error.h"
#include "util/flags.h"

namespace holvo::server {

// Reads the file at path and sets, in flags, every option that it names
// and the command line left unset. Values are checked whether or not the
// command line overrides them. Errors are one line naming the file, the
// line and the key: `/etc/holvod/holvod.conf:3: unknown key "tlscrt"`,
// `/etc/holvod/holvod.conf:4: domain: invalid domain "a_b"`.
util::Error ApplyConfigFile(const std::string& path, util::FlagSet& flags);

}  // namespace holvo::server
