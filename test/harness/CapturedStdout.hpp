#pragma once

#include <cstdio>
#include <memory>
#include <string>

/// Sends standard output, at the level of its file descriptor, to a temporary file for as long
/// as it lives, so that a test sees the very bytes that reach standard output.
class CapturedStdout
{
  public:
    CapturedStdout();
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    ~CapturedStdout();

    /// Gives standard output back and returns every byte that reached it since the capture began;
    /// text still held in stdio's buffer has not reached it and is not returned.
    ///
    /// Call it before checking the result: a failed check prints to standard output too.
    [[nodiscard]] std::string finish();

  private:
    struct FileCloser
    {
        void operator()(std::FILE* opened) const noexcept;
    };

    void restore() noexcept;

    std::unique_ptr<std::FILE, FileCloser> file;
    int savedStdout;
};
