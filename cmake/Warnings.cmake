# SPDX-License-Identifier: MIT
# Warnings are errors in everything this project compiles.
function(tcp_server_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
