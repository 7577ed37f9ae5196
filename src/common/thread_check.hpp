// SPDX-License-Identifier: MIT
#pragma once

#include <boost/asio/io_context.hpp>

/// Returns whether the calling thread is inside `context.run()`. Debug builds assert it at the top
/// of the handlers that belong to one context, so that the thread rules are checked.
[[maybe_unused]] inline bool runs(boost::asio::io_context& context) {
  return context.get_executor().running_in_this_thread();
}
