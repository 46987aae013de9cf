// The error of operating-system file failures.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace tvx {

// Message: the raising source place, "(", the line, ")" and the failure
// text, for example "source/utility/Archive(120)Cannot open data/x.xml".
class DiskError : public std::runtime_error
{
  public:
    DiskError(const char* place, int line, const std::string& text)
        : std::runtime_error(compose(place, line, text))
    {}

  private:
    static std::string compose(const char* place, int line, const std::string& text)
    {
        std::ostringstream message;
        message << place << "(" << line << ")" << text;
        return message.str();
    }
};

} // namespace tvx
