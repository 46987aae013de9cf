#pragma once
// The render device's exceptions and the text of a failed Direct3D call:
// the caller's message, a line feed, and what the result code means.

#include "utility/error_with_c_stack.h"

#include <cstdint>
#include <string>

namespace tvx {

// Direct3D cannot be used at all ("Could not initialize Direct3D.").
class RenderAPIException : public ErrorWithCStack
{
  public:
    using ErrorWithCStack::ErrorWithCStack;
};

} // namespace tvx

namespace tvx::wd3d {

// The message, "\n", then the code's description, or "Unrecognized error
// code (" + the code in lower-case hexadecimal + ")" for a code without one.
std::string describe_error(const std::string& message, std::int32_t code);

// A Direct3D call the device cannot do without failed.
class D3DCallFailedException : public RenderAPIException
{
  public:
    D3DCallFailedException(const std::string& message, std::int32_t code)
        : RenderAPIException(describe_error(message, code)), code_(code)
    {}
    std::int32_t code() const { return code_; }

  private:
    std::int32_t code_;
};

// The hardware cannot make a shader.
class CapabilityViolationException : public RenderAPIException
{
  public:
    using RenderAPIException::RenderAPIException;
};

} // namespace tvx::wd3d
