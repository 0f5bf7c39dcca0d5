#include "harness/CapturedStdout.hpp"

#include "harness/SystemError.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

CapturedStdout::CapturedStdout() : file(std::tmpfile()), savedStdout(-1)
{
    if (file == nullptr)
        throwLastError("tmpfile");
    // Whatever the test wrote before belongs to the real standard output.
    static_cast<void>(std::fflush(stdout));
    savedStdout = dup(STDOUT_FILENO);
    if (savedStdout == -1 || dup2(fileno(file.get()), STDOUT_FILENO) == -1) {
        const int error = errno;
        restore();
        throw std::system_error(error, std::generic_category(), "redirecting standard output");
    }
}

CapturedStdout::~CapturedStdout() { restore(); }

std::string CapturedStdout::finish()
{
    // Read before restore() flushes stdio: text the program left in stdio's buffer has not
    // reached standard output, and must not look as if it had.
    std::string captured;
    char chunk[4096];
    for (;;) {
        const ssize_t count =
            pread(fileno(file.get()), chunk, sizeof chunk, static_cast<off_t>(captured.size()));
        if (count == -1)
            throwLastError("reading captured standard output");
        if (count == 0)
            break;
        captured.append(chunk, static_cast<std::size_t>(count));
    }
    restore();
    return captured;
}

void CapturedStdout::FileCloser::operator()(std::FILE* opened) const noexcept
{
    static_cast<void>(std::fclose(opened)); // NOLINT(*-owning-memory): owned by the unique_ptr
}

void CapturedStdout::restore() noexcept
{
    if (savedStdout == -1)
        return;
    // Bytes still in stdio's buffer were written while the capture was on: they go to the file,
    // not to the test's own output.
    static_cast<void>(std::fflush(stdout));
    static_cast<void>(dup2(savedStdout, STDOUT_FILENO));
    static_cast<void>(close(savedStdout));
    savedStdout = -1;
}
