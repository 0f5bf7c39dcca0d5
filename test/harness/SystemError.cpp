/*
 * Turns the current errno into an exception.
 */
#include "harness/SystemError.hpp"

#include <cerrno>
#include <system_error>

void throwLastError(const std::string& what)
{
    // errno holds POSIX codes, which the generic category describes.
    throw std::system_error(errno, std::generic_category(), what);
}
