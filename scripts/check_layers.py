#!/usr/bin/env python3
"""Checks that the libraries under src/ depend on each other in one direction only.

The layer order is the order of the add_subdirectory lines of src/CMakeLists.txt, lowest
first. A library may include headers of libraries below it, never of one above it, and its
CMakeLists.txt links exactly the libraries of the service it includes. Prints one line per
violation (file:line and the two libraries) and exits with status 1 when there is any.

Usage: check_layers.py [source root], the root defaulting to this script's repository.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^/"]+)/')
SUBDIRECTORY = re.compile(r"^\s*add_subdirectory\(\s*([^)\s]+)\s*\)", re.MULTILINE)
LINKED = re.compile(r"\bsorvane_(\w+)")
OWN_NAME = re.compile(r"sorvane_library\(\s*(\w+)")


def layer_order(src):
    return SUBDIRECTORY.findall((src / "CMakeLists.txt").read_text())


def linked_libraries(cmake, libraries):
    text = cmake.read_text()
    own = OWN_NAME.search(text)
    linked = set(LINKED.findall(text)) & set(libraries)
    if own:
        linked.discard(own.group(1))
    return linked


def check(root):
    src = root / "src"
    order = layer_order(src)
    rank = {name: i for i, name in enumerate(order)}
    problems = []
    for lib in order:
        folder = src / lib
        included = set()
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text().splitlines(), 1):
                match = INCLUDE.match(line)
                if not match or match.group(1) not in rank or match.group(1) == lib:
                    continue
                other = match.group(1)
                included.add(other)
                if rank[other] > rank[lib]:
                    where = path.relative_to(root)
                    problems.append(f"{where}:{number}: {lib} includes {other}, which is above it")
        cmake = folder / "CMakeLists.txt"
        linked = linked_libraries(cmake, order)
        where = cmake.relative_to(root)
        for other in sorted(included - linked):
            problems.append(f"{where}: {lib} includes {other} but does not link it")
        for other in sorted(linked - included):
            problems.append(f"{where}: {lib} links {other} but includes none of it")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"layer check: {len(problems)} problem(s); the order is src/CMakeLists.txt's add_subdirectory lines")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
