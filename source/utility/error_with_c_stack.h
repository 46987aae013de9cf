// The engine's error base: a std::runtime_error that holds the message.
//
// No native call stack is captured, so c_stack() is always the empty text and
// the crash report never writes its "C STACK:" section.
#pragma once

#include <stdexcept>
#include <string>

namespace tvx {

class ErrorWithCStack : public std::runtime_error
{
  public:
    explicit ErrorWithCStack(const std::string& message) : std::runtime_error(message) {}
    explicit ErrorWithCStack(const char* message) : std::runtime_error(message) {}
    ~ErrorWithCStack() override = default;

    const char* what() const noexcept override { return std::runtime_error::what(); }

    // The native call stack at the point of the error: always "".
    std::string c_stack() const { return std::string(); }
};

} // namespace tvx
