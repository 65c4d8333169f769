#pragma once

#include <string>
#include <utility>

namespace zemtra {

// A failure carried as a value with its message; a default-constructed Error means success.
class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

    explicit operator bool() const noexcept { return failed_; }
    const std::string& message() const noexcept { return message_; }

private:
    bool failed_ = false;
    std::string message_;
};

}  // namespace zemtra
