#!/usr/bin/env python3
"""Keeps the engine's layers one-way.

Every library of the engine (a folder, or a subfolder that builds a library of
its own) sits in a layer and may include only its own headers and those of
the libraries below it that it names, directly or through them. This reads
every #include "..." of platform/, source/ and game/ and fails, naming file,
line and header, on one that goes up a layer, across to a library it does not
name, or into a folder that belongs to no library. Subsystems that are not
built yet are declared too, so that their folders start in the right place.

  tools/check_layers.py [--root DIR]     (exit 0: one-way; 1: faults listed)

The library names are those of the CMake build; CMakeLists.txt links each
library to the libraries below it in the same order.
"""

import argparse
import os
import re
import sys

# (library, folder, libraries it may use directly), lower layers first. A
# library may use everything that those use in turn.
LAYERS = [
    # Platform stand-ins.
    ("plat_system", "platform/system", []),
    ("plat_d3d9", "platform/d3d9", ["plat_system"]),
    ("plat_window", "platform/window", ["plat_d3d9"]),
    ("plat_video", "platform/video", ["plat_system"]),
    ("plat_dinput", "platform/dinput", ["plat_system"]),
    ("plat_sound", "platform/sound", ["plat_system", "plat_video"]),
    # Foundation base: strings, UTF-8 and interned strings; math types and
    # tables; then heap, base types, files, XML.
    ("script_strings", "source/script/strings", []),
    ("scene_math", "source/scene/math", []),
    ("utility", "source/utility", ["plat_system", "script_strings", "scene_math"]),
    # Script core and compiler, then the foundation's script libraries
    # (File, XML, timers).
    ("script", "source/script", ["utility"]),
    ("utility_script", "source/utility/script_libraries", ["script"]),
    # Engine subsystems.
    # The render-device interface and its holder, which scene objects call.
    ("render_device", "source/render/device", ["utility"]),
    # Pixel formats, their conversion and the image producers that textures
    # read through.
    ("render_image", "source/render/image", ["utility"]),
    ("scene", "source/scene", ["utility_script", "render_device", "render_image"]),
    ("render", "source/render", ["scene", "plat_video", "plat_window"]),
    ("d3d9", "source/d3d9", ["render", "plat_d3d9"]),
    ("sound", "source/sound", ["utility_script", "plat_sound", "scene"]),
    # Input, which the application creates.
    ("input", "game/input", ["utility_script", "plat_dinput"]),
    # Game subsystems.
    ("render_setup", "game/render_setup", ["d3d9"]),
    ("world", "game/world", ["render_setup"]),
    ("physics", "game/physics", ["world"]),
    ("animation", "game/animation", ["world"]),
    ("scene_models", "game/scene_models", ["animation", "physics"]),
    ("cameras", "game/cameras", ["world"]),
    ("effects", "game/effects", ["physics"]),
    ("environment", "game/environment", ["physics"]),
    ("network", "game/network", ["physics"]),
    ("matchmaking", "game/matchmaking", ["network"]),
    ("navigation", "game/navigation", ["world"]),
    ("lightmaps", "game/lightmaps", ["world"]),
    ("gui", "game/gui", ["input", "render_setup"]),
    # The application ties the subsystems together.
    ("application", "game/application",
     ["cameras", "scene_models", "effects", "environment", "matchmaking", "navigation",
      "lightmaps", "sound", "input", "gui"]),
    # The executable starts everything.
    ("main", "game/application/main", ["application"]),
]

# The folders an include is looked up from, as the build's include roots.
INCLUDE_ROOTS = ["", "source", "game"]
CHECKED_TOP = ["platform", "source", "game"]
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".c", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def allowed_libraries():
    """library -> every library it may include (itself included)."""
    direct = {name: deps for name, _, deps in LAYERS}
    allowed = {}
    for name, _, deps in LAYERS:
        seen = {name}
        todo = list(deps)
        while todo:
            dep = todo.pop()
            if dep not in seen:
                seen.add(dep)
                todo.extend(direct[dep])
        allowed[name] = seen
    return allowed


def library_of(path):
    """The library whose folder holds `path` (the deepest one), or None."""
    best = None
    for name, folder, _ in LAYERS:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best[1]):
                best = (name, folder)
    return best[0] if best else None


def resolve(root, including, header):
    """The header's path relative to root, as the compiler finds it."""
    local = os.path.normpath(os.path.join(os.path.dirname(including), header))
    if os.path.isfile(os.path.join(root, local)):
        return local
    for base in INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, header))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check(root):
    """The faults of the tree at root, one text each."""
    for name, _, deps in LAYERS:
        for dep in deps:
            if dep not in {n for n, _, _ in LAYERS}:
                raise SystemExit(f"check_layers: {name} names an unknown library {dep}")
    allowed = allowed_libraries()
    faults = []
    for top in CHECKED_TOP:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for file in sorted(files):
                if not file.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.relpath(os.path.join(folder, file), root)
                library = library_of(path)
                if library is None:
                    faults.append(f"{path}: its folder belongs to no declared layer")
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        header = match.group(1)
                        target = resolve(root, path, header)
                        if target is None:
                            faults.append(f"{path}:{number}: \"{header}\" is not found")
                            continue
                        used = library_of(target)
                        if used is None:
                            faults.append(f"{path}:{number}: \"{header}\" lies in no declared layer")
                        elif used not in allowed[library]:
                            faults.append(f"{path}:{number}: {library} may not include \"{header}\""
                                          f" (library {used} is not below it)")
    return faults


def main():
    parser = argparse.ArgumentParser(description="Fails on an include that goes against the layers.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    arguments = parser.parse_args()
    faults = check(os.path.abspath(arguments.root))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_layers: {len(faults)} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
