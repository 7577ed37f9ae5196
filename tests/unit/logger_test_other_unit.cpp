// SPDX-License-Identifier: MIT
#include "common/logger.hpp"

// Logs numbered error lines through this unit's own LOG_LINE expansion.
void log_from_other_unit(int lines) {
  for (int i = 0; i < lines; ++i) {
    LOG_LINE(error, "from the other unit " << i);
  }
}
