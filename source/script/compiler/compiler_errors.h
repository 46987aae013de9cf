// Errors of the script compiler. All derive from TSBaseError, so a caller that
// compiles a script catches TSBaseError for any compile failure.
// - ScannerError: a lexical error; its text names the source and line.
// - ParserError: a name that resolves nowhere when the code is generated.
// - GeneratorError: a program that exceeds an operand width of the byte code.
#pragma once

#include <string>

#include "script/script_errors.h"

namespace tvx::script {

class ScannerError : public TSBaseError
{
  public:
    explicit ScannerError(const std::string& message) : TSBaseError(message) {}
};

class ParserError : public TSBaseError
{
  public:
    explicit ParserError(const std::string& message) : TSBaseError(message) {}
};

class GeneratorError : public TSBaseError
{
  public:
    explicit GeneratorError(const std::string& message) : TSBaseError(message) {}
};

} // namespace tvx::script
