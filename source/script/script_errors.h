// The script language's errors. Every one is thrown by value and derives from
// TSBaseError (a std::runtime_error holding the message):
// - TSError: the script-visible failure of a value operation, conversion or
//   binding check; MemberNotFoundError is the missing-member case;
// - VMError: a TSError that left an instruction of the virtual machine, with
//   the code position of the failing instruction;
// - the compiler's errors (scanner, parser, generator) derive from TSBaseError.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tvx::script {

class TSBaseError : public std::runtime_error
{
  public:
    explicit TSBaseError(const std::string& message) : std::runtime_error(message) {}
};

class TSError : public TSBaseError
{
  public:
    explicit TSError(const std::string& message) : TSBaseError(message) {}
};

class MemberNotFoundError : public TSError
{
  public:
    explicit MemberNotFoundError(const std::string& message) : TSError(message) {}
};

class VMError : public TSBaseError
{
  public:
    VMError(const std::string& message, const std::uint8_t* position)
        : TSBaseError(message), position(position)
    {}

    // The byte just past the failing instruction's opcode (or past its name
    // or text operand) in a program's code; null when unknown.
    const std::uint8_t* position = nullptr;
};

} // namespace tvx::script
