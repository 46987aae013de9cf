// A fixture for scripts that use the "File" global: a temporary tree whose
// root/ folder is mounted at "/" in a virtual file system, and a runner that
// compiles a script and calls its main().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "script/script_vm.h"
#include "support/script_error_text.h"
#include "support/temp_tree.h"
#include "script/libraries/script_file_system.h"
#include "utility/virtual_file_system.h"

namespace test_support {

// A value as the tests spell it: numbers rounded, strings quoted, "void",
// or the type name of anything else.
std::string describe(const tvx::script::ScriptValue& value);

class ScriptFileTest : public ::testing::Test
{
  protected:
    // Mounts tree's root/ at "/" and offers "File" to scripts.
    void mount_root();
    // Compiles source (named file_name in errors) and returns main()'s result
    // described, "error: " and the text of a script error, or "compile error".
    std::string run_source(const std::string& source, const char* file_name);

    TempTree tree;
    tvx::VirtualFileSystem vfs;
    tvx::ScriptFileSystem files{&vfs};
    tvx::script::CombinedLibrary globals;
    std::vector<std::vector<std::uint8_t>> code;
};

} // namespace test_support
