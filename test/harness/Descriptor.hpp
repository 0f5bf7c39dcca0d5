#pragma once

#include <unistd.h>
#include <utility>

/// Owns a file descriptor and closes it, unless it is -1, when it goes.
class Descriptor
{
  public:
    Descriptor() noexcept = default;
    explicit Descriptor(int owned) noexcept : descriptor(owned) {}
    Descriptor(Descriptor&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(descriptor, other.descriptor);
        return *this;
    }
    ~Descriptor()
    {
        if (descriptor != -1)
            static_cast<void>(close(descriptor));
    }

    [[nodiscard]] int get() const noexcept { return descriptor; }

  private:
    int descriptor = -1;
};
