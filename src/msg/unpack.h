// Reading an envelope's JSON text back into a record.
#pragma once

#include <optional>
#include <string_view>

#include "msg/msg.h"
#include "util/error.h"

namespace holvo::msg {

// Unpack makes the record that the envelope's Type names (nullopt for a
// null payload); UnpackInto fills the caller's record whatever the Type.
util::Result<std::optional<Message>> Unpack(std::string_view body);
template <class T>
util::Error UnpackInto(std::string_view body, T& into);

}  // namespace holvo::msg
