// Completion handlers for the tasks holvod spawns: a task that ends with
// an exception (a crash) is logged on its connection, which is closed, so
// that the failure stops at that connection.
#pragma once

#include <exception>
#include <memory>

#include "conn/conn.h"

namespace holvo::server {

// keep is held until the task has ended.
inline auto CrashLogger(conn::ConnPtr c, std::shared_ptr<void> keep = {}) {
  return [c = std::move(c), keep = std::move(keep)](std::exception_ptr crash) {
    if (!crash) return;
    try {
      std::rethrow_exception(crash);
    } catch (const std::exception& e) {
      c->Error("Crashed: %s", e.what());
    } catch (...) {
      c->Error("Crashed");
    }
    c->Close();
  };
}

}  // namespace holvo::server
