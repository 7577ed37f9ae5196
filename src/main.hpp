// SPDX-License-Identifier: MIT
#pragma once

/// Every IPv4 interface of the machine.
constexpr const char* listen_address = "0.0.0.0";

/// The one TCP port the server listens on.
constexpr unsigned short listen_port = 3001;

/// How many clients are read at once.
constexpr unsigned int worker_thread_count = 10;
