// Feeds arbitrary text to the script compiler: any source gives a compiled
// block, collected syntax messages or a ScannerError, never a crash or a
// hang. Blocks that compile must pass the loader's verification and are run:
// the declarations, then every global function with a few arguments. Loops
// and recursion are bounded by the virtual machine's step limit (and its
// frame depth), so every block that compiles is run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "script/compiler/generator.h"
#include "script/compiler/parser.h"
#include "script/compiler/scanner.h"
#include "script/script_errors.h"
#include "script/script_rte_txe.h"
#include "script/script_vm.h"
#include "script/strings/id_string.h"

namespace {

using namespace tvx::script;

// Instructions each run or call may execute before it fails with a script
// error: enough for real loops, small enough to keep an input fast.
constexpr std::uint64_t step_budget = 20000;

void run(std::vector<std::uint8_t>& code, const Parser& parser)
{
    ScriptVM vm(nullptr);
    vm.set_step_limit(step_budget);
    try {
        vm.run(code.data(), code.size());
    } catch (const TSBaseError&) {
        return; // imports fail without an import library
    }
    const Parser::Scope& global = *parser.global_scope();
    for (std::size_t i = 0; i < global.names.size(); ++i) {
        if (global.kinds[i] != Parser::NAME_FUNCTION)
            continue;
        for (int count = 0; count <= 2; ++count) {
            ScriptValueVector args;
            for (int a = 0; a < count; ++a)
                args.emplace_back(static_cast<float>(a + 1));
            try {
                vm.call_function(idstring(global.names[i]), args);
            } catch (const TSBaseError&) {
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string source(reinterpret_cast<const char*>(data), size);
    StringScanner scanner(source, "fuzz.tsf");
    Parser parser(scanner);
    try {
        if (!parser.parse()) {
            if (parser.errors().empty())
                __builtin_trap(); // a failed parse always says why
            return 0;
        }
    } catch (const ScannerError&) {
        return 0;
    }
    tvx::script::Generator generator;
    if (!parser.generate(generator)) {
        if (parser.errors().empty())
            __builtin_trap();
        return 0;
    }
    if (generator.positions.size() != generator.code.size())
        __builtin_trap();
    try {
        verify_code_block(generator.code.data(), generator.code.size());
    } catch (const TxeFormatError&) {
        __builtin_trap(); // the compiler wrote a block the loader refuses
    }
    run(generator.code, parser);
    return 0;
}
