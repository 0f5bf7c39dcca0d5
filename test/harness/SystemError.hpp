#pragma once

#include <string>

/// Throws std::system_error for the error in errno, saying what failed.
[[noreturn]] void throwLastError(const std::string& what);
