// SPDX-License-Identifier: MIT
#pragma once

#include <boost/asio/io_context.hpp>

/// Whether the calling thread is inside `context.run()`: the thread rules that debug builds
/// assert at the top of the handlers that belong to one context.
[[maybe_unused]] inline bool runs(boost::asio::io_context& context) {
  return context.get_executor().running_in_this_thread();
}
