#!/usr/bin/env bash
# The deliverables' cards (docs/deliverables.md) name only what is there:
# every path exists; every entry function is defined in the entry file its
# card names, and what the entry calls is called there; every test is a
# test of the CMake files, a GoogleTest suite of the tests' sources, a test
# program or a label; every shipped program, driver and module of the CMake
# files has a card, and a PEI module's card names the entry it is linked
# with.
#
#   check-deliverables.sh SOURCE-ROOT
set -euo pipefail
python3 - "$1" <<'PY'
import glob
import os
import re
import sys

root = sys.argv[1]
cards = open(os.path.join(root, "docs/deliverables.md")).read()
errors = []


def read(path):
    with open(os.path.join(root, path), errors="replace") as f:
        return f.read()


cmake = "\n".join(read(os.path.relpath(p, root)) for p in
                  glob.glob(os.path.join(root, "**/CMakeLists.txt"), recursive=True) +
                  glob.glob(os.path.join(root, "**/*.cmake"), recursive=True)
                  if "/out/" not in p[len(root):])
# The programs' names as the trees set them.
for variable, names in (("KIV_LINUX_PROGRAM", "MovraneLnx64 MovraneLnx32"), ("KIV_UEFI_PROGRAM", "MovraneEfi64 MovraneEfi32")):
    cmake += "\n".join(cmake.replace("${" + variable + "}", name) for name in names.split())
modules = read("platform_modules/PlatformModules.cmake")


def cmake_list(name):
    found = re.search(r"^set\(" + name + r"\s+(.*?)\)", modules, re.M | re.S)
    if not found:
        sys.exit("check-deliverables: no list " + name + " in platform_modules/PlatformModules.cmake")
    return found.group(1).split()


pei = cmake_list("KIV_PEI_MODULES")
pei_entries = dict(zip(pei[0::2], pei[1::2]))
dxe = cmake_list("KIV_DXE_DRIVERS")

# Tests by name: add_test names, with the DXE drivers' per-module names.
tests = set()
for name in re.findall(r"add_test\(NAME\s+(\S+)", cmake):
    if "${module}" in name:
        tests.update(name.replace("${module}", m) for m in dxe)
    elif "${" not in name:
        tests.add(name)
# The drivers' image tests, named by the third argument of kiv_add_uefi_driver.
for name in re.findall(r"kiv_add_uefi_driver\(\S+\s+\S+\s+(\S+)", cmake):
    tests.update(name.replace("${module}", m) for m in dxe)
programs = set(re.findall(r"add_executable\(([\w-]+)", cmake))
labels = set(re.findall(r"LABELS\s+(\w+)", cmake))
prefixes = set(re.findall(r'TEST_PREFIX\s+"([^"]+)"', cmake))
libraries = set(re.findall(r"\b(?:add_library|kiv_package_library|kiv_add_\w+)\((\w+)", cmake))
suites = set()
for path in glob.glob(os.path.join(root, "tests/**/*.cpp"), recursive=True):
    suites.update(re.findall(r"^TEST(?:_F|_P)?\((\w+),", read(os.path.relpath(path, root)), re.M))


def is_path(token):
    return "/" in token or re.search(r"\.(cpp|h|sh|cmake|lds|md)$", token)


def check_path(token, where):
    if token.startswith("pei/") or token.endswith(".efi"):
        return
    if not os.path.exists(os.path.join(root, token)):
        errors.append(f"{where}: no {token} in the tree")


def check_entry(cell, where):
    paths = [t for t in re.findall(r"`([^`]+)`", cell) if is_path(t)]
    names = [t for t in re.findall(r"`([^`]+)`", cell) if not is_path(t)]
    if len(paths) != 1 or not names:
        errors.append(f"{where}: the entry names no one file and function")
        return
    text = read(paths[0]) if os.path.exists(os.path.join(root, paths[0])) else ""
    for name in names:
        if not re.search(r"\b" + re.escape(name) + r"\(", text):
            errors.append(f"{where}: {paths[0]} neither defines nor calls {name}")
    if not re.search(r"^(extern \"C\" |static )?[\w:<>*& ]*\b" + re.escape(names[0]) + r"\(", text, re.M):
        errors.append(f"{where}: {paths[0]} does not define {names[0]}")
    return names[0]


def check_test(token, where):
    if is_path(token):
        return
    if token.endswith(".*"):
        if token[:-2] not in suites:
            errors.append(f"{where}: no test suite {token[:-2]} under tests/")
    elif token not in tests | programs | labels | prefixes | libraries | set(card_names):
        errors.append(f"{where}: {token} is no test, test program, label or prefix of the CMake files")


rows = {}
card_names = re.findall(r"^\| `([^`]+)`", cards, re.M)
for line in cards.splitlines():
    if not line.startswith("| `"):
        continue
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    name = re.match(r"`([^`]+)`", cells[0]).group(1)
    where = "card " + name
    built = re.match(r"`([^`]+)`", cells[1]).group(1)
    stem = os.path.splitext(os.path.basename(built))[0]
    if not re.search(r"\b" + re.escape(stem) + r"\b", cmake):
        errors.append(f"{where}: the CMake files build no {built}")
    entry = check_entry(cells[2], where)
    rows[stem] = (name, entry)
    for cell in cells[1:]:
        for token in re.findall(r"`([^`]+)`", cell):
            if is_path(token):
                check_path(token, where)
            elif token.startswith("kiv_") and token not in libraries | programs:
                errors.append(f"{where}: the CMake files make no {token}")
    for token in re.findall(r"`([^`]+)`", cells[-1]):
        check_test(token, where)

for line in cards.splitlines():
    if not line.startswith("| `"):
        for token in re.findall(r"`([^`<>]+/[^`<>]*)`", line):
            check_path(token, "text")

# Every deliverable of the CMake files has its card.
shipped = ["MovraneLnx64", "MovraneLnx32", "MovraneEfi64", "MovraneEfi32"]
shipped += re.findall(r"kiv_add_uefi_driver\((\w+)", cmake)
shipped += dxe + list(pei_entries)
for stem in shipped:
    if stem not in rows:
        errors.append(f"no card builds {stem}")
for module, entry in pei_entries.items():
    if module in rows and rows[module][1] != entry:
        errors.append(f"card {module}: the module is linked with the entry {entry}, the card names {rows[module][1]}")

for error in errors:
    print(error)
sys.exit(1 if errors else 0)
PY
