// Reading a whole archive's bytes as text, for tests that check file content.
#pragma once

#include <string>

#include "utility/archive.h"

namespace test_support {

// Every byte of the archive from its start.
std::string read_all(tvx::Archive archive);

} // namespace test_support
