#pragma once
// Script snippets run on GUI widgets through a real script environment in a
// temporary data tree.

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

// A script environment for calling `f` of small script texts: the globals
// are whatever libraries `add_globals` puts in; compiled scripts live until
// the test ends, after `drop_widgets` has let go of the test's objects.
class ScriptSnippetTest : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        TempFolderVfsTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        tvx::script::ScriptRTE::forget_directory_trees();
        add_globals(globals);
        rte = std::make_unique<tvx::script::ScriptRTE>(*vfs, "\\data\\lib",
                                                       tvx::script::ScriptRTE::mode_no_write);
        rte->set_global_library(&globals);
    }
    void TearDown() override
    {
        test_support::unwind_script_stacks();
        drop_widgets();
        if (rte) {
            for (auto* script : scripts) {
                rte->release_library(script);
            }
        }
        scripts.clear();
        rte.reset();
        tvx::script::ScriptRTE::forget_directory_trees();
        TempFolderVfsTest::TearDown();
    }

    virtual void add_globals(tvx::script::CombinedLibrary&) {}
    virtual void drop_widgets() {}

    // Compiles the script text and calls its `f` with the value; script
    // errors come out as exceptions.
    tvx::script::ScriptValue call_f(const std::string& text, const tvx::script::ScriptValue& argument)
    {
        auto* script = rte->get_library_from_string(text);
        if (script == nullptr) {
            ADD_FAILURE() << "does not compile: " << text;
            return {};
        }
        scripts.push_back(script);
        std::vector<tvx::script::ScriptValue> arguments{argument};
        tvx::script::ScriptValue out;
        script->call(out, tvx::script::idstring("f"), arguments);
        return out;
    }

    tvx::script::CombinedLibrary globals;
    std::unique_ptr<tvx::script::ScriptRTE> rte;
    std::vector<tvx::script::ScriptRTE::LoadedScript*> scripts;
};

// Snippets with the math ("Math") and container ("Containers") libraries.
class WidgetScriptTest : public ScriptSnippetTest
{
  protected:
    void add_globals(tvx::script::CombinedLibrary& libraries) override
    {
        libraries.add_library("Math", &math);
        libraries.add_library("Containers", &containers);
    }

    // Compiles `f(o) { <body> }` (with Math and Containers imported) and calls it with the value.
    tvx::script::ScriptValue run(const std::string& body, const tvx::script::ScriptValue& argument)
    {
        return call_f("import Math, Containers;\nf(o) { " + body + " }\n", argument);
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

    tvx::script::MathLibrary math;
    tvx::script::ContainersLibrary containers;
};

} // namespace widget_tree
