#pragma once
// Script snippets run on GUI widgets through a real script environment:
// a temporary data tree with a run-time environment whose globals are the
// math ("Math") and container ("Containers") libraries.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "script/containers_library.h"
#include "script/library.h"
#include "script/math_library.h"
#include "script/script_rte.h"
#include "script/script_value.h"
#include "script/strings/id_string.h"
#include "support/script_error_text.h"
#include "support/temp_folder_vfs_test.h"

namespace widget_tree {

class WidgetScriptTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        tvx::script::ScriptRTE::forget_directory_trees();
        globals.add_library("Math", &math);
        globals.add_library("Containers", &containers);
        rte = std::make_unique<tvx::script::ScriptRTE>("\\data\\lib", tvx::script::ScriptRTE::mode_no_write);
        rte->set_global_library(&globals);
    }
    void TearDown() override
    {
        test_support::unwind_script_stacks();
        for (auto* script : scripts) {
            rte->release_library(script);
        }
        scripts.clear();
        rte.reset();
        tvx::script::ScriptRTE::forget_directory_trees();
        TempFolderVfsTest::TearDown();
    }

    // Compiles `f(o) { <body> }` (with Math and Containers imported) and calls it with the value; the error text
    // of a script error is the answer's string, prefixed "error: ".
    tvx::script::ScriptValue run(const std::string& body, const tvx::script::ScriptValue& argument)
    {
        auto* script = rte->get_library_from_string("import Math, Containers;\nf(o) { " + body + " }\n");
        if (script == nullptr) {
            ADD_FAILURE() << "does not compile: " << body;
            return {};
        }
        scripts.push_back(script);
        std::vector<tvx::script::ScriptValue> arguments{argument};
        tvx::script::ScriptValue out;
        script->call(out, tvx::script::idstring("f"), arguments);
        return out;
    }

    // The error text that the body raises, "(no error)" when none.
    std::string error_of(const std::string& body, const tvx::script::ScriptValue& argument)
    {
        try {
            run(body, argument);
        } catch (const std::exception& error) {
            test_support::unwind_script_stacks();
            return error.what();
        }
        return "(no error)";
    }

    tvx::script::CombinedLibrary globals;
    tvx::script::MathLibrary math;
    tvx::script::ContainersLibrary containers;
    std::unique_ptr<tvx::script::ScriptRTE> rte;
    std::vector<tvx::script::ScriptRTE::LoadedScript*> scripts;
};

} // namespace widget_tree
