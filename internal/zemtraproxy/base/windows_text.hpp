#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

// Text to and from the Windows API (platform_windows.cpp).
namespace zemtra::platform {

// UTF-8 to the system's UTF-16 and back.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
// The system's own text for an error code.
std::string systemMessage(unsigned long code);

}  // namespace zemtra::platform

#endif  // _WIN32
