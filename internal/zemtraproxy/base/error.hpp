#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace zemtra {

// A failure carried as a value with its message; a default-constructed Error means success.
// Where callers must tell kinds of failure apart, the error also carries the system's
// condition, so they test `error.code() == std::errc::address_in_use`, never the words.
class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}
    Error(std::string message, std::error_code code)
        : failed_(true), message_(std::move(message)), code_(code) {}

    explicit operator bool() const noexcept { return failed_; }
    const std::string& message() const noexcept { return message_; }
    // Empty when the failure has no system cause.
    const std::error_code& code() const noexcept { return code_; }

private:
    bool failed_ = false;
    std::string message_;
    std::error_code code_;
};

}  // namespace zemtra
