#!/usr/bin/env python3
"""Keeps the engine's include graph the same as its CMake graph.

Every library of the engine is declared once, by a
`pelm_add_library(<name> <folder> DEPENDS <library>...)` call in the top
CMakeLists.txt (or a CMake file under platform/, source/ or game/): its
folder (less the subfolders that build libraries of their own) and the
libraries it uses directly. This reads those calls and every #include of
platform/, source/ and game/, each resolved as the compiler does from the
include roots "", "source" and "game", and fails, naming what is wrong, on

  - an include of a library that the including library does not declare in
    its DEPENDS (its own headers excepted): one that goes up a layer, across
    to a sibling, or down to a library it reaches only through another;
  - a library named in DEPENDS that nothing in the library includes;
  - a cycle in the declared DEPENDS;
  - a source file in a folder that belongs to no library, an include that
    lies in no library, and an include of a header that is not found;
  - an include, from outside the World's folder, of a world system's
    internal header: only a system's public header (the "*_system.h" of
    its folder, "world/systems/<folder>/<name>_system.h") and the registry
    of the standard systems may be included there.

A library's `main` subfolder (its executable's entry point, which the library
leaves out) is held to the library's own DEPENDS.

  tools/check_layers.py [--root DIR]     (exit 0: the graphs agree; 1: faults listed)
"""

import argparse
import os
import re
import sys

# The folders an include is looked up from, as the build's include roots.
INCLUDE_ROOTS = ["", "source", "game"]
# The folders whose sources are checked, and where CMake files may declare
# libraries besides the top CMakeLists.txt.
CHECKED_TOP = ["platform", "source", "game"]
TOP_CMAKE = "CMakeLists.txt"
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".c", ".inl")
# One include line; blanks ([^\S\n]) never run on to the next line.
INCLUDE = re.compile(r'^[^\S\n]*#[^\S\n]*include[^\S\n]*(?:"([^"\n]+)"|<([^>\n]+)>)', re.MULTILINE)
MAIN_FOLDER = "main"
# The World's folder and its systems' folder, for the systems' header rule.
WORLD_FOLDER = "game/world"
SYSTEMS_FOLDER = "game/world/systems"
SYSTEMS_PUBLIC = {"game/world/systems/standard_world_systems.h"}


def system_header_is_public(target):
    """True unless target is a world system's internal header."""
    if not target.startswith(SYSTEMS_FOLDER + "/") or target in SYSTEMS_PUBLIC:
        return True
    parts = target[len(SYSTEMS_FOLDER) + 1:].split("/")
    return len(parts) == 2 and parts[1].endswith("_system.h")


class CMakeError(Exception):
    """A CMake file the check cannot read; the text names file and line."""


class Library:
    def __init__(self, name, folder, depends, where):
        self.name = name
        self.folder = folder
        self.depends = depends  # [(library, "file:line")] in the order written
        self.where = where      # "file:line" of the pelm_add_library call


def cmake_commands(text, path):
    """(command, [argument], line) of every command call in CMake text.

    Follows the CMake language far enough for the calls this reads: line and
    bracket comments, quoted and bracket arguments, nested parentheses and
    calls that span lines."""
    commands = []
    at = 0
    line = 1
    size = len(text)

    def bracket_end(start):
        # text[start] is "[": a bracket opening is "[" "="* "[".
        match = re.compile(r"\[(=*)\[").match(text, start)
        if not match:
            return None, None, None
        close = "]" + match.group(1) + "]"
        end = text.find(close, match.end())
        if end < 0:
            raise CMakeError(f"{path}:{line}: a bracket argument or comment is not closed")
        return match.end(), end, end + len(close)

    def skip_space_or_comment(at):
        # Past the blank, line end, line comment or bracket comment at
        # text[at], counting the lines it ends.
        nonlocal line
        char = text[at]
        if char == "\n":
            line += 1
            return at + 1
        if char != "#":
            return at + 1
        if text.startswith("[", at + 1):
            _, _, end = bracket_end(at + 1)
            if end is not None:
                line += text.count("\n", at, end)
                return end
        end = text.find("\n", at)
        return size if end < 0 else end

    while at < size:
        char = text[at]
        if char in " \t\r\n#":
            at = skip_space_or_comment(at)
        else:
            match = re.compile(r"[A-Za-z_][A-Za-z0-9_]*").match(text, at)
            if not match:
                raise CMakeError(f"{path}:{line}: unexpected {char!r} where a command should start")
            name = match.group(0)
            call_line = line
            at = match.end()
            while at < size and text[at] in " \t":
                at += 1
            if at >= size or text[at] != "(":
                raise CMakeError(f"{path}:{call_line}: command {name} has no \"(\"")
            at += 1
            arguments = []
            depth = 0
            while True:
                if at >= size:
                    raise CMakeError(f"{path}:{call_line}: the call of {name} is not closed by \")\"")
                char = text[at]
                if char in " \t\r\n#":
                    at = skip_space_or_comment(at)
                elif char == "(":
                    depth += 1
                    arguments.append("(")
                    at += 1
                elif char == ")":
                    at += 1
                    if depth == 0:
                        break
                    depth -= 1
                    arguments.append(")")
                elif char == '"':
                    end = at + 1
                    while end < size and text[end] != '"':
                        end += 2 if text[end] == "\\" else 1
                    if end >= size:
                        raise CMakeError(f"{path}:{line}: a quoted argument of {name} is not closed")
                    value = text[at + 1:end]
                    line += value.count("\n")
                    arguments.append(re.sub(r"\\(.)", r"\1", value))
                    at = end + 1
                elif char == "[" and bracket_end(at)[0] is not None:
                    begin, close, end = bracket_end(at)
                    line += text.count("\n", at, end)
                    arguments.append(text[begin:close])
                    at = end
                else:
                    end = at
                    while end < size and text[end] not in " \t\r\n()#\"":
                        end += 2 if text[end] == "\\" else 1
                    arguments.append(text[at:end])
                    at = end
            commands.append((name, arguments, call_line))
    return commands


def cmake_files(root):
    """The CMake files that may declare libraries, relative to root."""
    files = [TOP_CMAKE]
    for top in CHECKED_TOP:
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(names):
                if name == "CMakeLists.txt" or name.endswith(".cmake"):
                    files.append(os.path.relpath(os.path.join(folder, name), root))
    return files


def read_libraries(root):
    """The libraries the CMake files declare, in the order declared, and the
    faults of the declarations themselves. Raises CMakeError on a file that
    cannot be read."""
    libraries = []
    faults = []
    if not os.path.isfile(os.path.join(root, TOP_CMAKE)):
        raise CMakeError(f"{TOP_CMAKE}: not found in {root}")
    for path in cmake_files(root):
        try:
            with open(os.path.join(root, path), encoding="utf-8") as text:
                commands = cmake_commands(text.read(), path)
        except (OSError, UnicodeDecodeError) as error:
            raise CMakeError(f"{path}: cannot be read ({error})") from None
        for command, arguments, line in commands:
            if command.lower() != "pelm_add_library":
                continue
            where = f"{path}:{line}"
            if any("${" in argument or "(" == argument or ")" == argument for argument in arguments):
                raise CMakeError(f"{where}: pelm_add_library takes plain names here, not variables"
                                 " or parentheses: {}".format(" ".join(arguments)))
            if len(arguments) < 2 or arguments[1] == "DEPENDS":
                raise CMakeError(f"{where}: pelm_add_library needs a library name and a folder")
            name, folder = arguments[0], arguments[1].strip("/")
            rest = arguments[2:]
            if rest and rest[0] != "DEPENDS":
                raise CMakeError(f"{where}: pelm_add_library {name}: unexpected {rest[0]!r}"
                                 " (only DEPENDS may follow the folder)")
            depends = []
            for dependency in rest[1:]:
                if dependency in (d for d, _ in depends):
                    faults.append(f"{where}: {name} names {dependency} twice in DEPENDS")
                    continue
                depends.append((dependency, where))
            libraries.append(Library(name, folder, depends, where))
    by_name = {}
    by_folder = {}
    for library in libraries:
        if library.name in by_name:
            faults.append(f"{library.where}: library {library.name} is declared again"
                          f" (first at {by_name[library.name].where})")
        else:
            by_name[library.name] = library
        if library.folder in by_folder:
            faults.append(f"{library.where}: folder {library.folder} is declared again, as"
                          f" {library.name} (first as {by_folder[library.folder].name}"
                          f" at {by_folder[library.folder].where})")
        else:
            by_folder[library.folder] = library
    for library in by_name.values():
        known = []
        for dependency, where in library.depends:
            if dependency not in by_name:
                faults.append(f"{where}: {library.name} names an unknown library {dependency}"
                              " in DEPENDS")
            else:
                known.append((dependency, where))
        library.depends = known
    return list(by_name.values()), faults


def cycles(libraries):
    """One text for each cycle of the declared DEPENDS."""
    by_name = {library.name: library for library in libraries}
    state = {}  # name -> 1 while on the path, 2 when done
    found = []
    seen = set()

    def visit(name, path):
        state[name] = 1
        path.append(name)
        for dependency, _ in by_name[name].depends:
            if state.get(dependency) == 1:
                loop = path[path.index(dependency):] + [dependency]
                if frozenset(loop) not in seen:
                    seen.add(frozenset(loop))
                    found.append(f"{by_name[dependency].where}: DEPENDS form a cycle: "
                                 + " -> ".join(loop))
            elif dependency not in state:
                visit(dependency, path)
        path.pop()
        state[name] = 2

    for library in libraries:
        if library.name not in state:
            visit(library.name, [])
    return found


def below(libraries):
    """library -> every library it depends on, directly or through others."""
    direct = {library.name: [d for d, _ in library.depends] for library in libraries}
    reach = {}
    for name in direct:
        seen = set()
        todo = list(direct[name])
        while todo:
            dependency = todo.pop()
            if dependency not in seen:
                seen.add(dependency)
                todo.extend(direct[dependency])
        reach[name] = seen
    return reach


def library_of(libraries, path):
    """The library whose folder holds `path` (the deepest one), or None. A
    file in a library's `main` subfolder is held to that library."""
    best = None
    for library in libraries:
        if path == library.folder or path.startswith(library.folder + "/"):
            if best is None or len(library.folder) > len(best.folder):
                best = library
    return best


class Tree:
    """Lookups in the tree at root, each made once: whether a file is there,
    and which library holds a folder."""

    def __init__(self, root, libraries):
        self.root = root
        self.libraries = libraries
        self.files = {}
        self.folder_libraries = {}

    def isfile(self, path):
        found = self.files.get(path)
        if found is None:
            found = self.files[path] = os.path.isfile(os.path.join(self.root, path))
        return found

    def library_of(self, path):
        """library_of for a file: the library of the file's folder."""
        folder = os.path.dirname(path)
        if folder not in self.folder_libraries:
            self.folder_libraries[folder] = library_of(self.libraries, folder)
        return self.folder_libraries[folder]


def resolve(tree, including, header, quoted):
    """The header's path relative to the tree's root, as the compiler finds
    it; None if it is not in the tree."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(including), header))
    candidates.extend(os.path.join(base, header) for base in INCLUDE_ROOTS)
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if candidate.startswith(".."):
            continue
        if tree.isfile(candidate):
            return candidate
    return None


def source_files(root, libraries):
    """Every source file under the checked folders and the library folders."""
    tops = list(CHECKED_TOP)
    for library in sorted(libraries, key=lambda library: len(library.folder)):
        if not any(library.folder == top or library.folder.startswith(top + "/") for top in tops):
            tops.append(library.folder)
    for top in tops:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for file in sorted(files):
                if file.endswith(SOURCE_ENDINGS):
                    yield os.path.relpath(os.path.join(folder, file), root)


def check(root):
    """The faults of the tree at root, one text each."""
    try:
        libraries, faults = read_libraries(root)
    except CMakeError as error:
        return [str(error)]
    faults.extend(cycles(libraries))
    reach = below(libraries)
    direct = {library.name: {d for d, _ in library.depends} for library in libraries}
    used = {library.name: set() for library in libraries}
    tree = Tree(root, libraries)
    for path in source_files(root, libraries):
        library = tree.library_of(path)
        if library is None:
            faults.append(f"{path}: its folder belongs to no library"
                          " (declare one with pelm_add_library in CMakeLists.txt)")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as file:
            text = file.read()
        number = 1
        counted = 0
        for match in INCLUDE.finditer(text):
            number += text.count("\n", counted, match.start())
            counted = match.start()
            quoted = match.group(1) is not None
            header = match.group(1) if quoted else match.group(2)
            target = resolve(tree, path, header, quoted)
            if target is None:
                if quoted:
                    faults.append(f"{path}:{number}: \"{header}\" is not found")
                continue  # <...> outside the tree: a system or outside library's header
            if not path.startswith(WORLD_FOLDER + "/") and not system_header_is_public(target):
                faults.append(f"{path}:{number}: \"{header}\" is internal to a world system;"
                              " outside the World include only its public header"
                              " (world/systems/<folder>/<name>_system.h)")
            target_library = tree.library_of(target)
            if target_library is None:
                faults.append(f"{path}:{number}: \"{header}\" lies in no library ({target})")
                continue
            if target_library is library:
                continue
            used[library.name].add(target_library.name)
            if target_library.name in direct[library.name]:
                continue
            if library.name in reach[target_library.name]:
                faults.append(f"{path}:{number}: {library.name} may not include \"{header}\""
                              f" (library {target_library.name} depends on {library.name},"
                              " so the include goes up a layer)")
            else:
                faults.append(f"{path}:{number}: {library.name} may not include \"{header}\""
                              f" (library {target_library.name} is not in the DEPENDS of"
                              f" {library.name}; add it to DEPENDS in {library.where} if that"
                              " is intended)")
    for library in libraries:
        for dependency, where in library.depends:
            if dependency not in used[library.name]:
                faults.append(f"{where}: {library.name} declares {dependency} in DEPENDS, but"
                              f" nothing in {library.folder} includes it (remove it from DEPENDS)")
    return faults


def main():
    parser = argparse.ArgumentParser(
        description="Fails where the includes and the CMake DEPENDS of the engine libraries disagree.")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    arguments = parser.parse_args()
    faults = check(os.path.abspath(arguments.root))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_layers: {len(faults)} fault(s) between the includes and the CMake DEPENDS",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
