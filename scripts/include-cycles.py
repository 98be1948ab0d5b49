#!/usr/bin/env python3
"""include-cycles.py - fail when the folders of the source tree include each other in a cycle.

  include-cycles.py [SRC]      SRC defaults to src/ beside this script's folder

A folder is the first two parts of a path under SRC ("peer/library" for src/peer/library/state.hpp, "peer" for
src/peer/context.hpp). Every quoted #include of a file under SRC is an edge from the including file's folder to
the included file's folder; an include names a file beside the includer or a path under SRC. Prints each cycle
with one include per step and exits 1; exits 0 when there is none.
"""

import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".hpp", ".cpp", ".h", ".inc")


def folder_of(rel):
    parts = rel.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def include_graph(src):
    """Folder -> folder -> the first include that makes the edge ("file: #include ...")."""
    graph = defaultdict(dict)
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    for candidate in (os.path.join(root, m.group(1)), os.path.join(src, m.group(1))):
                        if os.path.isfile(candidate):
                            target = os.path.relpath(os.path.normpath(candidate), src).replace(os.sep, "/")
                            a, b = folder_of(rel), folder_of(target)
                            if a != b:
                                graph[a].setdefault(b, f'{rel}: #include "{m.group(1)}"')
                            break
    return graph


def components(graph):
    """The strongly connected components of more than one folder (Tarjan's algorithm, iterative)."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    nodes = sorted(set(graph) | {b for edges in graph.values() for b in edges})
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, {}))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, {})))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    out.append(sorted(component))
    return out


def shortest_cycle(graph, members):
    """A shortest cycle through the component's first folder, as a list of folders ending where it began."""
    start, allowed = members[0], set(members)
    previous, frontier = {}, [start]
    while frontier:
        following = []
        for node in frontier:
            for child in sorted(graph.get(node, {})):
                if child not in allowed:
                    continue
                if child == start:
                    path = [start, node]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return list(reversed(path))
                if child not in previous:
                    previous[child] = node
                    following.append(child)
        frontier = following
    return [start]


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    if not os.path.isdir(src):
        print(f"include-cycles: no folder {src}", file=sys.stderr)
        return 2
    graph = include_graph(src)
    cycles = components(graph)
    for members in cycles:
        cycle = shortest_cycle(graph, members)
        print(f"include cycle between folders: {' -> '.join(cycle)}")
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {a} -> {b}: {graph[a][b]}")
        if len(members) > len(cycle) - 1:
            print(f"  (folders in the same cycle: {', '.join(members)})")
    if not cycles:
        print(f"no include cycle among {len(set(graph) | {b for e in graph.values() for b in e})} folders")
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main())
