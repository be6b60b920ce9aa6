// The writers: records as text or JSON lines, on standard output or in a
// file, each writer on a thread of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/record.h"

namespace holvo::log {

// How writers print records: the text lines below, or one JSON object
// per line for log shippers.
enum class LineFormat { Text, Json };
// "text" or "json", exactly; nothing for anything else.
std::optional<LineFormat> ParseLineFormat(std::string_view name);

// Writers, exposed for tests and for the server. A writer queues up to 32
// records for its own thread and drops (and counts) what comes while its
// queue is full; dropping the last reference to it writes what is queued
// and waits for its thread. The console writer writes to standard output
// unless given another descriptor.
std::shared_ptr<Writer> NewConsoleWriter(int fd = 1, LineFormat format = LineFormat::Text);
// Moves an existing file aside as path.1 (path.1 to path.2, ... up to
// path.999) and opens a fresh file with mode 0660 (less the umask). On
// failure writes "FileLogWriter(%q): %s" to standard error and returns
// null; a failed write later reports the same way and stops the writer.
std::shared_ptr<Writer> NewFileWriter(const std::string& path, LineFormat format = LineFormat::Text);

// Line forms: console "[15:04:05 MST 2006/01/02] [INFO] (src) msg",
// file "[2006/01/02 15:04:05 MST] [INFO] (src) msg".
std::string FormatConsoleLine(const Record& r);
std::string FormatFileLine(const Record& r);
// The JSON form, the same for both writers:
// {"time":"2006-01-02T15:04:05.000-07:00","level":"info","prefix":"[ctl:3e8]",
//  "message":"text","source":"src"}, with the message's prefix (and the
// blank after it) moved to "prefix"; "prefix" is empty for records made
// without one.
std::string FormatJsonLine(const Record& r);

}  // namespace holvo::log
