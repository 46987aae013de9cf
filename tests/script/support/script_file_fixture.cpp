/*
 * Compiles a script, calls its main() and turns the outcome into one string that a test can
 * compare. A script that uses File needs mount_root to be called before run_source, because that
 * is where the library joins globals.
 */
#include "script/support/script_file_fixture.h"

#include <cmath>
#include <memory>

#include "script/compiler/compile_helpers.h"
#include "script/script_errors.h"
#include "utility/disk_file_system.h"

namespace test_support {

std::string describe(const tvx::script::ScriptValue& value)
{
    const std::string type = value.type_name();
    // Halves round away from zero: 2.5 becomes "3".
    if (type == "<number>")
        return std::to_string(static_cast<long>(std::lround(value.to_number())));
    if (type == "<string>")
        return "'" + value.to_string() + "'";
    if (type == "<boolean>")
        return value.to_boolean() ? "true" : "false";
    if (value.is_void())
        return "void";
    return type;
}

void ScriptFileTest::mount_root()
{
    vfs.mount("/", new tvx::DiskFileSystem(tree.host("root")), true);
    globals.add_library("File", &files);
}

std::string ScriptFileTest::run_source(const std::string& source, const char* file_name)
{
    tvx::script::test::Compiled compiled = tvx::script::test::compile(source, file_name);
    EXPECT_TRUE(compiled.ok) << source << "\n" << compiled.errors;
    if (!compiled.ok)
        return "compile error";
    // Kept in the fixture, so the bytes outlive vm, which is destroyed on return.
    code.push_back(compiled.code);
    auto vm = std::make_unique<tvx::script::ScriptVM>(&globals);
    // Outside the try: an error from top-level code reaches the test instead of becoming "error: "
    // text.
    vm->run(code.back().data(), code.back().size());
    try {
        return describe(vm->call_function(tvx::script::idstring("main"), {}));
    } catch (const tvx::script::TSBaseError& error) {
        unwind_script_stacks();
        return std::string("error: ") + error.what();
    }
}

} // namespace test_support
