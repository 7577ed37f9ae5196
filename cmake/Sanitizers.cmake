# SPDX-License-Identifier: MIT
# Instruments a target, and whatever links it, with the sanitizers named in TCP_SERVER_SANITIZE.
function(tcp_server_sanitize target)
  if(TCP_SERVER_SANITIZE)
    set(flags -fsanitize=${TCP_SERVER_SANITIZE} -fno-omit-frame-pointer -g)
    if(TCP_SERVER_SANITIZE MATCHES "undefined")
      # libubsan checks a vptr by writing it through a pipe of its own, so it reports valid
      # objects (Boost.System's error categories) as invalid whenever the process is out of
      # descriptors, which the descriptor-exhaustion test brings about on purpose.
      list(APPEND flags -fno-sanitize-recover=all -fno-sanitize=vptr)
    endif()
    if(TCP_SERVER_SANITIZE MATCHES "thread")
      # Boost.Asio's fenced blocks use std::atomic_thread_fence, which g++ warns that
      # ThreadSanitizer cannot see; its handler queues synchronise through mutexes, which it can.
      list(APPEND flags -Wno-tsan)
    endif()
    target_compile_options(${target} PUBLIC ${flags})
    target_link_options(${target} PUBLIC -fsanitize=${TCP_SERVER_SANITIZE})
  endif()
endfunction()
