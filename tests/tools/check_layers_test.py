#!/usr/bin/env python3
"""Tests of tools/check_layers.py: the real tree passes; a planted include of
a library the including library does not declare in its CMake DEPENDS, a
declared dependency nothing includes, a cycle of DEPENDS, a folder outside
every library and a CMake file it cannot read make it fail, naming what is
wrong."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECK = os.path.join(ROOT, "tools", "check_layers.py")


def run_check(root):
    result = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
    return result.returncode, result.stderr


class LayerCheckTest(unittest.TestCase):
    def setUp(self):
        # A copy of the engine's sources (platform/, source/, game/, with the
        # CMake files in them) and of the top CMakeLists.txt that declares
        # the libraries.
        self.root = tempfile.mkdtemp(prefix="layers_")
        for top in ("platform", "source", "game"):
            shutil.copytree(os.path.join(ROOT, top), os.path.join(self.root, top),
                            ignore=shutil.ignore_patterns("*.png", "*.tga", "*.dds"))
        shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), os.path.join(self.root, "CMakeLists.txt"))

    def tearDown(self):
        shutil.rmtree(self.root)

    def read(self, path):
        with open(os.path.join(self.root, path), encoding="utf-8") as text:
            return text.read()

    def replace(self, path, text):
        with open(os.path.join(self.root, path), "w", encoding="utf-8") as out:
            out.write(text)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "a", encoding="utf-8") as out:
            out.write(text)

    def plant_include(self, path, header):
        """Appends an include of header to path; its line number."""
        original = self.read(path)
        self.assertTrue(original.endswith("\n"), path)
        self.write(path, f'\n#include "{header}"\n')
        return original.count("\n") + 2

    def library_call(self, name):
        """The text of the pelm_add_library call of name in the copied
        CMakeLists.txt, and the line it starts on."""
        text = self.read("CMakeLists.txt")
        match = re.search(r"pelm_add_library\(" + name + r"\s[^)]*\)", text)
        self.assertIsNotNone(match, name)
        return match.group(0), text.count("\n", 0, match.start()) + 1

    def add_depends(self, name, *libraries):
        call, line = self.library_call(name)
        separator = " " if "DEPENDS" in call else " DEPENDS "
        text = self.read("CMakeLists.txt").replace(call, call[:-1] + separator + " ".join(libraries) + ")")
        self.replace("CMakeLists.txt", text)
        return line

    def test_engine_tree_agrees_with_its_cmake_graph(self):
        status, errors = run_check(self.root)
        self.assertEqual(status, 0, errors)

    def test_a_world_systems_internal_header_is_for_the_world_only(self):
        # Inside the World's folder, any header of a system.
        self.plant_include("game/world/world.cpp", "world/systems/culling/world_lit_scene.h")
        status, errors = run_check(self.root)
        self.assertEqual(status, 0, errors)
        # Above it, only the public ones.
        self.plant_include("game/application/application.cpp", "world/systems/decals/decal_system.h")
        self.plant_include("game/application/application.cpp", "world/systems/standard_world_systems.h")
        status, errors = run_check(self.root)
        self.assertEqual(status, 0, errors)
        line = self.plant_include("game/application/application.cpp", "world/systems/culling/world_lit_scene.h")
        status, errors = run_check(self.root)
        self.assertEqual(status, 1)
        self.assertIn(f'game/application/application.cpp:{line}: "world/systems/culling/world_lit_scene.h"'
                      " is internal to a world system", errors)

    def test_includes_against_the_layers_fail(self):
        cases = [
            # (file, include, text the fault names)
            ("source/utility/heap.cpp", "application/application.h", "utility may not include"),
            ("source/utility/xml_node.cpp", "script/library.h", "utility may not include"),
            ("source/utility/math/gquat.cpp", "utility/heap.h", "utility_math may not include"),
            ("source/script/strings/utf8.cpp", "script/library.h", "script_strings may not include"),
            ("source/script/script_vm.cpp", "script/libraries/timer.h", "script may not include"),
            ("source/sound/sound_device.cpp", "d3d9/d3d_render_device.h", "sound may not include"),
            ("source/d3d9/d3d_render_device.cpp", "application/win32_window.h", "d3d9 may not include"),
            ("platform/system/process.cpp", "utility/heap.h", "plat_system may not include"),
            ("game/input/input.cpp", "application/application.h", "input may not include"),
        ]
        for path, header, fault in cases:
            with self.subTest(path=path, header=header):
                original = self.read(path)
                self.plant_include(path, header)
                status, errors = run_check(self.root)
                self.assertEqual(status, 1, errors)
                self.assertIn(path + ":", errors)
                self.assertIn(f'{fault} "{header}"', errors)
                self.replace(path, original)

    def test_an_include_that_goes_up_a_layer_says_so(self):
        line = self.plant_include("source/utility/heap.cpp", "script/library.h")
        status, errors = run_check(self.root)
        self.assertEqual(status, 1, errors)
        self.assertIn(f'source/utility/heap.cpp:{line}: utility may not include "script/library.h"'
                      " (library script depends on utility, so the include goes up a layer)", errors)

    def test_the_layer_check_fails_on_an_include_of_an_undeclared_library(self):
        # Each library reaches the one included only through another library
        # or not at all; declaring it in the copied CMakeLists.txt mends it.
        cases = [
            # (file, include, its library, the library included)
            ("game/render_setup/image_manager.cpp", "input/input.h", "render_setup", "input"),
            ("game/world/world.cpp", "d3d9/light_cache.h", "world", "d3d9"),
            ("game/cameras/application_view_port.cpp", "d3d9/light_cache.h", "cameras", "d3d9"),
            ("source/d3d9/light_cache.cpp", "platform/window/window.h", "d3d9", "plat_window"),
            ("platform/sound/openal.cpp", "platform/system/lock.h", "plat_sound", "plat_system"),
            ("game/application/main/main.cpp", "platform/dinput/dinput.h", "application", "plat_dinput"),
        ]
        for path, header, library, used in cases:
            with self.subTest(path=path, header=header):
                original_source = self.read(path)
                original_cmake = self.read("CMakeLists.txt")
                self.assertTrue(os.path.isfile(os.path.join(self.root, header))
                                or os.path.isfile(os.path.join(self.root, "source", header))
                                or os.path.isfile(os.path.join(self.root, "game", header)), header)
                line = self.plant_include(path, header)
                _, call_line = self.library_call(library)
                status, errors = run_check(self.root)
                self.assertEqual(status, 1, errors)
                self.assertIn(f'{path}:{line}: {library} may not include "{header}" (library {used}'
                              f" is not in the DEPENDS of {library}; add it to DEPENDS in"
                              f" CMakeLists.txt:{call_line} if that is intended)", errors)
                self.add_depends(library, used)
                status, errors = run_check(self.root)
                self.assertEqual(status, 0, errors)
                self.replace(path, original_source)
                self.replace("CMakeLists.txt", original_cmake)

    def test_a_declared_dependency_nothing_includes_fails(self):
        line = self.add_depends("world", "plat_dinput")
        status, errors = run_check(self.root)
        self.assertEqual(status, 1, errors)
        self.assertIn(f"CMakeLists.txt:{line}: world declares plat_dinput in DEPENDS, but nothing in"
                      " game/world includes it (remove it from DEPENDS)", errors)
        self.assertEqual(errors.count("\n"), 2, errors)  # that fault and the count

    def test_a_dependency_whose_last_include_goes_fails(self):
        # plat_sound's only include of plat_video.
        path = "platform/sound/video_sound_track.cpp"
        text = self.read(path)
        self.assertIn('#include "platform/video/', text)
        self.replace(path, re.sub(r'#include "platform/video/[^"]*"\n', "", text))
        _, line = self.library_call("plat_sound")
        status, errors = run_check(self.root)
        self.assertEqual(status, 1, errors)
        self.assertIn(f"CMakeLists.txt:{line}: plat_sound declares plat_video in DEPENDS", errors)

    def test_a_cycle_of_depends_fails(self):
        self.add_depends("plat_system", "plat_d3d9")
        status, errors = run_check(self.root)
        self.assertEqual(status, 1, errors)
        self.assertTrue("DEPENDS form a cycle: plat_system -> plat_d3d9 -> plat_system" in errors
                        or "DEPENDS form a cycle: plat_d3d9 -> plat_system -> plat_d3d9" in errors, errors)

    def test_depends_are_read_from_calls_over_several_lines(self):
        call, _ = self.library_call("application")
        self.assertIn("\n", call)
        # The last name of a call that spans lines counts as declared.
        last = call[:-1].split()[-1]
        spread = call.replace(f" {last})", f"\n  # the platform layer it uses\n  {last}\n)")
        self.replace("CMakeLists.txt", self.read("CMakeLists.txt").replace(call, spread))
        status, errors = run_check(self.root)
        self.assertEqual(status, 0, errors)

    def test_cmake_files_it_cannot_read_fail_naming_the_fault(self):
        cases = [
            # (text appended to CMakeLists.txt, or None to delete it; the fault)
            ("pelm_add_library(hud game/hud DEPENDS input widgets)\n",
             "hud names an unknown library widgets in DEPENDS"),
            ("pelm_add_library(input2 game/input)\n", "folder game/input is declared again, as input2"),
            ("pelm_add_library(input game/input2)\n", "library input is declared again"),
            ("pelm_add_library(hud ${HUD_FOLDER})\n", "pelm_add_library takes plain names here"),
            ("pelm_add_library(hud)\n", "pelm_add_library needs a library name and a folder"),
            ("pelm_add_library(hud game/hud input)\n", "unexpected 'input'"),
            ("pelm_add_library(hud game/hud\n  DEPENDS input\n", "the call of pelm_add_library is not closed"),
            ('message("unclosed\n', "a quoted argument of message is not closed"),
            (None, "CMakeLists.txt: not found"),
        ]
        original = self.read("CMakeLists.txt")
        lines = original.count("\n")
        for appended, fault in cases:
            with self.subTest(appended=appended):
                if appended is None:
                    os.remove(os.path.join(self.root, "CMakeLists.txt"))
                else:
                    self.write("CMakeLists.txt", appended)
                status, errors = run_check(self.root)
                self.assertEqual(status, 1, errors)
                self.assertIn(fault, errors)
                if appended is not None:
                    self.assertIn(f"CMakeLists.txt:{lines + 1}:", errors)
                self.replace("CMakeLists.txt", original)

    def test_folders_and_headers_outside_the_libraries_fail(self):
        self.write("source/newthing/thing.cpp", '#include "utility/heap.h"\n')
        self.write("source/utility/extra.cpp", '#include "utility/not_there.h"\n')
        # Folders without a library of their own belong to none.
        self.write("game/unlisted_a/menu.h", "#pragma once\n")
        self.write("game/unlisted_b/animator.cpp", '#include "world/scene/scene_manager.h"\n')
        self.write("game/application/gui_setup.cpp", '#include "unlisted_a/menu.h"\n')
        status, errors = run_check(self.root)
        self.assertEqual(status, 1)
        self.assertIn("source/newthing/thing.cpp: its folder belongs to no library", errors)
        self.assertIn("game/unlisted_a/menu.h: its folder belongs to no library", errors)
        self.assertIn("game/unlisted_b/animator.cpp: its folder belongs to no library", errors)
        self.assertIn('game/application/gui_setup.cpp:1: "unlisted_a/menu.h" lies in no library', errors)
        self.assertIn('source/utility/extra.cpp:1: "utility/not_there.h" is not found', errors)

    def test_libraries_may_use_what_they_declare(self):
        # New code in library folders, including headers of the library's own
        # and of the libraries in its DEPENDS, and an engine header named in
        # angle brackets.
        self.write("game/input/input_manager.cpp", '#include "input/input.h"\n#include "script/library.h"\n')
        self.write("source/scene/model.cpp", '#include "utility/math/gquat.h"\n#include "script/library.h"\n')
        self.write("source/render/view_port.cpp",
                   '#include "scene/camera.h"\n#include <render/device/render_device.h>\n')
        self.write("game/application/main/options.cpp", '#include "input/input.h"\n#include <vector>\n')
        status, errors = run_check(self.root)
        self.assertEqual(status, 0, errors)
        self.write("platform/system/clock_text.cpp", "#include <utility/heap.h>\n")
        status, errors = run_check(self.root)
        self.assertEqual(status, 1, errors)
        self.assertIn('platform/system/clock_text.cpp:1: plat_system may not include "utility/heap.h"', errors)


if __name__ == "__main__":
    unittest.main()
