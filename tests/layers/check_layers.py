#!/usr/bin/env python3
"""Checks the layering of src/: every include of a project header goes to the
library's own folder or to a folder below it, and no two modules (a header
with its implementation) include each other, directly or in a ring.

The build already refuses an include of a library that is not linked (each
library has its own include root); this adds the order of the layers and the
file cycles inside one library, which a build cannot see.

Usage: check_layers.py SRC_DIR. Prints every violation; exit 1 when any."""
import re
import sys
from pathlib import Path

# Each folder, and the folders it may include from (besides itself).
LAYERS = {
    "base": set(),
    "protocol": {"base"},
    "sys": {"base"},
    "config": {"base", "protocol"},
    "firewall": {"base", "protocol"},
    "status": {"base", "protocol", "sys", "config", "firewall"},
    "daemon": {"base", "protocol", "sys", "config", "firewall", "status"},
    "client": {"base", "protocol", "sys"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    src = Path(sys.argv[1])
    problems = []
    graph: dict[str, set[str]] = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc", ".in") or "tests" in path.parts:
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in LAYERS:
            problems.append(f"{path}: folder {folder} is not a known layer")
            continue
        module = f"{folder}/{path.name.split('.')[0]}"
        edges = graph.setdefault(module, set())
        for target in INCLUDE.findall(path.read_text()):
            parts = target.split("/")
            if len(parts) != 2:
                problems.append(f"{path}: include \"{target}\" is not of the form \"layer/file.h\"")
                continue
            if parts[0] != folder and parts[0] not in LAYERS[folder]:
                problems.append(f"{path}: {folder} may not include \"{target}\"")
            other = f"{parts[0]}/{parts[1].split('.')[0]}"
            if other != module:
                edges.add(other)

    # A ring of modules, found by depth-first search.
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(node: str) -> None:
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                ring = stack[stack.index(nxt):] + [nxt]
                problems.append("file cycle: " + " -> ".join(ring))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node)

    for problem in problems:
        print(problem)
    print(f"{len(graph)} modules checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
