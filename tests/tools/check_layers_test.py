#!/usr/bin/env python3
"""Tests of tools/check_layers.py: the real tree passes, and a planted include
that goes against the layers makes it fail, naming the file and the header."""

import os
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
        # A copy of the engine's sources (platform/, source/, game/).
        self.root = tempfile.mkdtemp(prefix="layers_")
        for top in ("platform", "source", "game"):
            shutil.copytree(os.path.join(ROOT, top), os.path.join(self.root, top),
                            ignore=shutil.ignore_patterns("*.png", "*.tga", "*.dds"))

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "a", encoding="utf-8") as out:
            out.write(text)

    def test_engine_tree_is_one_way(self):
        status, errors = run_check(self.root)
        self.assertEqual(status, 0, errors)

    def test_includes_against_the_layers_fail(self):
        cases = [
            # (file, include, text the fault names)
            ("source/utility/heap.cpp", "application/application.h", "utility may not include"),
            ("source/utility/xml_node.cpp", "script/library.h", "utility may not include"),
            ("source/scene/math/gquat.cpp", "utility/heap.h", "scene_math may not include"),
            ("source/script/strings/utf8.cpp", "script/library.h", "script_strings may not include"),
            ("source/script/script_vm.cpp", "utility/script_libraries/timer.h", "script may not include"),
            ("source/sound/sound_device.cpp", "d3d9/d3d_render_device.h", "sound may not include"),
            ("source/d3d9/d3d_render_device.cpp", "application/win32_window.h", "d3d9 may not include"),
            ("platform/system/process.cpp", "utility/heap.h", "plat_system may not include"),
            ("game/input/input.cpp", "application/application.h", "input may not include"),
        ]
        for path, header, fault in cases:
            with self.subTest(path=path, header=header):
                with open(os.path.join(self.root, path), encoding="utf-8") as text:
                    original = text.read()
                self.write(path, f'\n#include "{header}"\n')
                status, errors = run_check(self.root)
                self.assertEqual(status, 1, errors)
                self.assertIn(path + ":", errors)
                self.assertIn(f'{fault} "{header}"', errors)
                with open(os.path.join(self.root, path), "w", encoding="utf-8") as out:
                    out.write(original)

    def test_folders_and_headers_outside_the_layers_fail(self):
        self.write("source/newthing/thing.cpp", '#include "utility/heap.h"\n')
        self.write("source/utility/extra.cpp", '#include "utility/not_there.h"\n')
        status, errors = run_check(self.root)
        self.assertEqual(status, 1)
        self.assertIn("source/newthing/thing.cpp: its folder belongs to no declared layer", errors)
        self.assertIn('source/utility/extra.cpp:1: "utility/not_there.h" is not found', errors)

    def test_declared_subsystems_may_use_their_lower_layers(self):
        # New code in declared folders, including ones not built yet.
        self.write("game/input/input_manager.cpp", '#include "input/input.h"\n#include "script/library.h"\n')
        self.write("game/gui/menu.cpp", '#include "input/input.h"\n#include "render/device/render_device.h"\n')
        self.write("game/application/gui_setup.cpp", '#include "gui/menu.h"\n#include "input/input.h"\n')
        self.write("game/gui/menu.h", "#pragma once\n")
        self.write("source/scene/model.cpp", '#include "scene/math/gquat.h"\n#include "script/library.h"\n')
        self.write("source/render/view_port.cpp", '#include "scene/camera.h"\n#include "render/device/render_device.h"\n')
        self.write("game/world/unit.cpp", '#include "render_setup/layer_manager.h"\n')
        status, errors = run_check(self.root)
        self.assertEqual(status, 0, errors)


if __name__ == "__main__":
    unittest.main()
