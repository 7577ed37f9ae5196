// SPDX-License-Identifier: MIT
#pragma once

// The program: runs one server on the built-in settings until a stop signal, and exits 0.
#include "common/settings.hpp"
