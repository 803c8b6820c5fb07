#!/usr/bin/env python3
"""Checks that every library of the tree depends only on the folders below it.

Reads the include lines of every C++ file and the link lists of every CMakeLists.txt, and fails
(exit 1, one line per fault) on an include or a link that points up or sideways in the layer
table below. Also fails on an include written without its folder, on production code that
includes a test helper, and on a source folder the table does not know.

Rules:
- A file of folder F includes headers of F itself and of the folders F may use (the table,
  taken transitively).
- A test of F (F/tests/) may also include F's own test helpers and the shared test kit
  (testkit/); a kit header counts with everything it includes, so a test never reaches above
  its folder through the kit.
- The kit itself may include any library folder and itself, never the tests of a folder.
- bench/ and fuzz/ are tools on top of the tree: they may include any library and the kit.
- A CMake target defined in F links only targets of F, of the folders F may use, and (tests of
  F) the kit; targets of other projects (GTest::, benchmark:: ...) are not checked.

Usage: scripts/check-layers.py [repository root]   (default: the folder above this script)
"""
import os
import re
import sys

# Each folder with the folders it may use directly; what those use is allowed too. The
# subsystems to come have their rows already, so a new subsystem adds its folder without
# editing this table. devices/<family> stands for every device family but devices/common.
LAYERS = {
    "foundation": [],
    "signals": ["foundation"],
    "core": ["signals"],
    "channels": ["core"],
    "components/signals": ["core"],
    "components/client": ["core"],
    "devices/common": ["core"],
    "devices/<family>": ["channels", "components/signals", "devices/common"],
    "iec60870": ["channels", "components/signals", "devices/common"],
    "archives": ["core"],
    "web": ["archives", "channels", "components/signals"],
    "scripting": ["archives", "channels", "components/signals", "devices/common"],
    "iec61850": ["channels", "components/signals", "devices/common"],
    "dnp3": ["channels", "components/signals", "devices/common"],
    "gateways": ["archives", "web", "channels", "components/signals"],
    "redundancy": ["archives", "channels", "components/signals"],
    "app": ["devices/<family>", "iec60870", "archives", "web", "scripting", "iec61850", "dnp3",
            "gateways", "redundancy", "components/client"],
}
KIT = "testkit"
TOOLS = ("bench", "fuzz")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
SKIP_DIRS = {".git", "deps", "node_modules", "sample", "docs", "scripts", "cmake", ".ci"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def closure():
    allowed = {}

    def walk(layer, seen):
        for below in LAYERS[layer]:
            if below not in seen:
                seen.add(below)
                walk(below, seen)
        return seen

    for layer in LAYERS:
        allowed[layer] = walk(layer, set())
    return allowed


ALLOWED = closure()


def layer_of(path):
    """The layer of a repository-relative path, its kind ('lib', 'test', 'kit', 'tool') or None."""
    parts = path.split("/")
    if parts[0] == KIT:
        return KIT, "kit"
    if parts[0] in TOOLS:
        return parts[0], "tool"
    if parts[0] == "devices" and len(parts) > 2:
        layer = "devices/common" if parts[1] == "common" else "devices/<family>"
        rest = parts[2:]
    elif parts[0] == "components" and len(parts) > 2:
        layer = "components/" + parts[1]
        rest = parts[2:]
    else:
        layer = parts[0]
        rest = parts[1:]
    if layer not in LAYERS:
        return None, None
    kind = "test" if rest and rest[0] == "tests" else "lib"
    return layer, kind


def folder_of(path):
    """The folder a file belongs to for the own-folder rule (devices/modbus, not the pattern)."""
    parts = path.split("/")
    if parts[0] in ("devices", "components") and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def walk_tree(root):
    """(folder, file names) of every folder below root but the skipped ones, in sorted order."""
    for base, dirs, files in os.walk(root):
        rel_base = os.path.relpath(base, root)
        dirs[:] = sorted(d for d in dirs
                         if not (rel_base == "." and (d in SKIP_DIRS or d.startswith("build"))))
        yield rel_base, sorted(files)


def source_files(root):
    return [os.path.normpath(os.path.join(base, name))
            for base, files in walk_tree(root) for name in files
            if name.endswith(SOURCE_SUFFIXES)]


def includes_of(root, path):
    found = []
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                found.append((number, m.group(1)))
    return found


def check_includes(root, files, faults):
    known = set(files)
    kit_reach = {}

    def reach(header, stack):
        """Every project header a kit header brings in, itself and through other kit headers."""
        if header in kit_reach:
            return kit_reach[header]
        if header in stack:
            return set()
        result = set()
        for _, inc in includes_of(root, header):
            if inc in known:
                result.add(inc)
                if inc.startswith(KIT + "/"):
                    result |= reach(inc, stack | {header})
        kit_reach[header] = result
        return result

    for path in files:
        layer, kind = layer_of(path)
        if layer is None:
            faults.append(f"{path}: folder not in the layer table of scripts/check-layers.py")
            continue
        own = folder_of(path)
        for number, inc in includes_of(root, path):
            where = f"{path}:{number}: includes \"{inc}\""
            if inc not in known:
                if "/" not in inc and os.path.exists(os.path.join(root, os.path.dirname(path), inc)):
                    faults.append(f"{where} without its folder")
                continue  # a third-party header (sqlite3.h ...)
            targets = [inc]
            if inc.startswith(KIT + "/"):
                if kind == "lib":
                    faults.append(f"{where}: production code uses the test kit")
                    continue
                targets = sorted(reach(inc, set()))
            for target in targets:
                t_layer, t_kind = layer_of(target)
                via = "" if target == inc else f" (through the kit: {target})"
                if t_kind == "kit":
                    continue
                if t_kind == "test" and folder_of(target) != own:
                    faults.append(f"{where}{via}: a test helper of another folder")
                    continue
                if t_kind == "test" and kind == "lib":
                    faults.append(f"{where}: production code uses a test helper")
                    continue
                if kind in ("kit", "tool"):
                    continue
                t_folder = folder_of(target)
                if t_folder == own or t_layer in ALLOWED[layer]:
                    continue
                if layer == t_layer and t_layer == "devices/<family>":
                    faults.append(f"{where}{via}: sideways, between two device families")
                else:
                    faults.append(f"{where}{via}: {layer} may not use {t_folder}")


# ---- CMake links -----------------------------------------------------------------------------

TARGET_DEF = re.compile(r"\b(add_library|add_executable|tm_test)\s*\(\s*([A-Za-z0-9_]+)\s+([^)\s]*)")
LINK = re.compile(r"\btarget_link_libraries\s*\(\s*([A-Za-z0-9_${}]+)([^)]*)\)", re.S)
TEST_LIBS = re.compile(r"\btm_test\s*\(\s*([A-Za-z0-9_]+)(.*?)\)", re.S)
SET_VAR = re.compile(r"\bset\s*\(\s*([A-Za-z0-9_]+)\s+([^)]*)\)", re.S)


def cmake_files(root):
    return [os.path.normpath(os.path.join(base, "CMakeLists.txt"))
            for base, files in walk_tree(root) if "CMakeLists.txt" in files and base != "."]


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def check_links(root, faults):
    defined = {}  # target -> folder of its CMakeLists.txt
    tests = set()  # test programs: tm_test, or an executable made of a tests/ source
    texts = {}
    for cm in cmake_files(root):
        text = strip_comments(open(os.path.join(root, cm), encoding="utf-8").read())
        texts[cm] = text
        for m in TARGET_DEF.finditer(text):
            defined[m.group(2)] = os.path.dirname(cm)
            if m.group(1) == "tm_test" or m.group(3).startswith("tests/"):
                tests.add(m.group(2))
    for cm, text in texts.items():
        folder = os.path.dirname(cm)
        variables = {m.group(1): m.group(2).split() for m in SET_VAR.finditer(text)}
        links = []
        for m in LINK.finditer(text):
            links.append((m.group(1), m.group(2).split()))
        for m in TEST_LIBS.finditer(text):
            body = m.group(2)
            if "LIBS" in body:
                links.append((m.group(1), body.split("LIBS", 1)[1].split()))
        for target, words in links:
            t_folder = defined.get(target, folder)
            layer, _ = layer_of(t_folder + "/x")
            if layer is None and t_folder not in TOOLS and t_folder != KIT:
                faults.append(f"{cm}: {target} is in a folder the layer table does not know")
                continue
            is_test = target in tests
            for word in words:
                names = variables.get(word[2:-1], []) if word.startswith("${") else [word]
                for lib in names:
                    if lib not in defined:
                        continue  # PUBLIC/PRIVATE, another project's target, a generator text
                    l_folder = defined[lib]
                    if l_folder == t_folder or t_folder in TOOLS or l_folder == "cmake":
                        continue
                    if l_folder == KIT:
                        if is_test or t_folder in TOOLS:
                            continue
                        faults.append(f"{cm}: {target} (production) links the test kit")
                        continue
                    if t_folder == KIT:
                        continue
                    l_layer, _ = layer_of(l_folder + "/x")
                    if l_layer in ALLOWED[layer]:
                        continue
                    faults.append(f"{cm}: {target} ({t_folder}) may not link {lib} ({l_folder})")


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    faults = []
    check_includes(root, source_files(root), faults)
    check_links(root, faults)
    for fault in faults:
        print(fault, flush=True)
    if faults:
        print(f"check-layers: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    print("check-layers: every include and link points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
