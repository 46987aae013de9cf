// The error of packed data (a packet or a save game) that does not decode:
// data that runs past the bytes that arrived, or a value out of its range.
#pragma once

#include <stdexcept>
#include <string>

namespace tvx {

class UnpackError : public std::runtime_error
{
  public:
    // A reader that ran out of bytes; the caller knows what it was reading.
    UnpackError() : std::runtime_error("Unexpected end of packed data") {}
    explicit UnpackError(const std::string& what) : std::runtime_error(what) {}
};

} // namespace tvx
