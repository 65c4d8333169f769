#pragma once
#ifdef _WIN32

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <random>
#include <string>

#include "zemtraproxy/base/windows_text.hpp"

namespace zemtra::test {

// A named pipe's server end, open for the object's life and never written to: what a client
// that opens the name and reads would wait on forever.
class NamedPipeServer {
public:
    NamedPipeServer()
        : name_("\\\\.\\pipe\\zemtra-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(std::random_device{}())),
          handle_(::CreateNamedPipeW(platform::widen(name_).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                     4096, 4096, 0, nullptr)) {}
    ~NamedPipeServer() {
        if (open()) ::CloseHandle(handle_);
    }
    NamedPipeServer(const NamedPipeServer&) = delete;
    NamedPipeServer& operator=(const NamedPipeServer&) = delete;

    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    HANDLE handle_;
};

}  // namespace zemtra::test

#endif  // _WIN32
