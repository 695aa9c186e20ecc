#!/usr/bin/env python3
"""Fails when an #include runs against the library graph.

Usage: include-layers.py TARGETS_DOT BUILD_DIR

Reads the link graph from `cmake --graphviz` output and which target builds
which source from BUILD_DIR/compile_commands.json. A header belongs to the
targets that build its sibling source (foo.h beside foo.cpp); a header with
no source belongs to its folder only. Two faults are printed:

  link:   a file of target A includes a header of library B, and A does not
          link B, directly or through other libraries;
  upward: a file includes a header in a folder above its own. A folder is
          one directory under engine/, or a top-level directory elsewhere;
          folder F is above folder G when a target built in F links one
          built in G, directly or through others, or when the README's
          Layout lists F after G. Folders that link each other both ways
          are printed as a cycle: each is above the other.
  forward: a file forward-declares (`class X;` at namespace scope) one of
          our classes that only folders above its own define. Names no
          file of ours defines (boost, lwIP, Qt, std) are not ours to check.
"""
import collections
import json
import os
import re
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".mm")
HEADER_SUFFIXES = (".h", ".hpp")
SKIPPED = ("build/", "third_party/")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
# Comments, literals and directives are read past whole, so that a brace or
# a `class X;` inside them is never taken for code.
TOKEN = re.compile(r"""
    (?P<skip>R"(?P<delim>[^(\s"]*)\(.*?\)(?P=delim)"
           |//[^\n]*
           |/\*.*?\*/
           |"(?:\\.|[^"\\\n])*"
           |'(?:\\.|[^'\\\n])*'
           |^[ \t]*\#(?:\\\n|[^\n])*)
   |(?P<name>(?:::\s*)?[A-Za-z_]\w*(?:\s*::\s*~?[A-Za-z_]\w*)*)
   |(?P<number>\.?\d(?:[\w.]|'\w)*)
   |(?P<mark>\S)
""", re.MULTILINE | re.DOTALL | re.VERBOSE)
CLASS_KEYS = ("class", "struct", "union")


def read_graph(dot_path):
    text = open(dot_path, encoding="utf-8").read()
    # A label names the target, then its aliases on lines of their own.
    names = {node: label.split("\\n")[0] for node, label in re.findall(r'"(node\d+)" \[ label = "([^"]+)"', text)}
    edges = collections.defaultdict(set)
    for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', text):
        edges[names[a]].add(names[b])
    return edges


def closure(edges):
    reach = {}

    def visit(node):
        if node in reach:
            return reach[node]
        reach[node] = set()
        seen, todo = set(), list(edges.get(node, ()))
        while todo:
            child = todo.pop()
            if child not in seen:
                seen.add(child)
                todo.extend(edges.get(child, ()))
        reach[node] = seen
        return seen

    for node in list(edges):
        visit(node)
    return reach


def read_targets(build_dir):
    """Maps each of our sources (path from the root) to the targets that build it."""
    owners = collections.defaultdict(set)
    entries = json.load(open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8"))
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        output = entry.get("output") or re.search(r"\s-o\s+(\S+)", entry["command"]).group(1)
        match = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
        if not match:
            continue
        for source in batch_sources(path):
            rel = os.path.relpath(source, ROOT)
            if not (rel.startswith("..") or rel.startswith(SKIPPED)):
                owners[rel].add(match.group(1))
    return owners


def batch_sources(path):
    """The sources a unity batch includes, or the source itself."""
    if ".unity/" not in path:
        return [path]
    text = open(path, encoding="utf-8").read()
    return [os.path.join(ROOT, spelled) for spelled in re.findall(r'^#include "([^"]+)"', text, re.M)]


def folder_of(rel):
    parts = rel.split("/")
    if parts[0] == "engine" and len(parts) > 2:
        return "engine/" + parts[1]
    return parts[0]


def header_owners(owners):
    by_stem = collections.defaultdict(set)
    for rel, targets in owners.items():
        stem, suffix = os.path.splitext(rel)
        if suffix in SOURCE_SUFFIXES:
            by_stem[stem] |= targets
    return by_stem


def our_files():
    for top in sorted(os.listdir(ROOT)):
        base = os.path.join(ROOT, top)
        if top.startswith(".") or not os.path.isdir(base) or (top + "/").startswith(SKIPPED):
            continue
        for directory, subdirs, files in os.walk(base):
            subdirs[:] = sorted(d for d in subdirs if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES + HEADER_SUFFIXES):
                    yield os.path.relpath(os.path.join(directory, name), ROOT)


def resolve(including, spelled):
    for base in (os.path.dirname(including), ""):
        candidate = os.path.normpath(os.path.join(base, spelled))
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def folder_graph(edges, owners):
    """Folder links, each with one target link that makes it."""
    folders_of_target = collections.defaultdict(set)
    for rel, targets in owners.items():
        for target in targets:
            folders_of_target[target].add(folder_of(rel))
    graph = collections.defaultdict(dict)
    for target, deps in sorted(edges.items()):
        for dep in sorted(deps):
            for upper in folders_of_target.get(target, ()):
                for lower in folders_of_target.get(dep, ()):
                    if upper != lower:
                        graph[upper].setdefault(lower, f"{target} -> {dep}")
    return graph


def tokens(text):
    for match in TOKEN.finditer(text):
        if match.group("skip") is None:
            yield re.sub(r"\s+", "", match.group(0))


def without_template_head(statement):
    """`template <...> class X` as `class X`."""
    while statement[:2] == ["template", "<"]:
        depth, i = 0, 1
        for i in range(1, len(statement)):
            depth += {"<": 1, ">": -1}.get(statement[i], 0)
            if depth == 0:
                break
        statement = statement[i + 1:]
    return statement


def class_head(statement):
    """The name a `class X ... {` statement defines, or None for any other brace."""
    statement = without_template_head(statement)
    if not statement or statement[0] not in CLASS_KEYS:
        return None
    head = []
    for token in statement[1:]:
        if token == ":":
            break
        if token in ("=", "(", "<"):
            return None
        head.append(token)
    while head and head[-1] == "final":
        head.pop()
    name = head[-1] if head else ""
    return name if re.match(r"[A-Za-z_]", name) else None


def scan_declarations(rel, text):
    """The classes a file defines and those it forward-declares at namespace
    scope, each by its name qualified with the enclosing namespaces."""
    defined, declared = [], []
    scopes, statement = [], []
    for token in tokens(text):
        if token == "{":
            if statement[:1] == ["namespace"] or statement[:2] == ["inline", "namespace"]:
                names = [t for t in statement if t not in ("inline", "namespace")]
                scopes.append(("namespace", names[0] if names else f"<anonymous in {rel}>"))
            elif statement == ["extern"]:
                scopes.append(("linkage", None))
            else:
                name = class_head(statement) if all(kind != "block" for kind, _ in scopes) else None
                if name:
                    defined.append(qualified(scopes, name))
                scopes.append(("class", name) if name else ("block", None))
            statement = []
        elif token == "}":
            if scopes:
                scopes.pop()
            statement = []
        elif token == ";":
            head = without_template_head(statement)
            if len(head) == 2 and head[0] in CLASS_KEYS and all(kind in ("namespace", "linkage")
                                                                 for kind, _ in scopes):
                declared.append(qualified(scopes, head[1]))
            statement = []
        else:
            statement.append(token)
    return defined, declared


def qualified(scopes, name):
    outer = [part for kind, scope in scopes if scope for part in scope.split("::")]
    return "::".join(outer + [name.lstrip(":")])


def forward_faults(files, above, allowed):
    """Forward declarations of classes that only folders above define."""
    definers, declarations = collections.defaultdict(set), []
    for rel, text in files.items():
        defined, declared = scan_declarations(rel, text)
        for name in defined:
            definers[name].add(folder_of(rel))
        declarations.extend((rel, name) for name in declared)
    faults = []
    for rel, name in declarations:
        own = folder_of(rel)
        where = definers.get(name)
        if not where or own in where or any(own not in above.get(folder, ()) for folder in where):
            continue
        into = min(where)
        if (own, into) in allowed:
            allowed[(own, into)] = True
            continue
        faults.append(f"forward: {rel} declares {name}, which only {' '.join(sorted(where))} "
                      f"defines ({into} is above {own})")
    return faults


def read_allowed():
    allowed = {}
    path = os.path.join(os.path.dirname(os.path.realpath(__file__)), "include-layers.allow")
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line and not line.startswith("#"):
            upper, arrow, lower = line.split()[:3]
            if arrow != "->":
                raise SystemExit(f"include-layers.allow: cannot read {line!r}")
            allowed[(upper, lower)] = False
    return allowed


def read_layout():
    """The README's Layout section: the engine folders it names, in order."""
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    section = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", text, re.MULTILINE | re.DOTALL)
    if not section:
        return None
    return re.findall(r"^- `(engine/[^`/]+)/?`", section.group(1), re.MULTILINE)


def layout_faults(layout, folders, above):
    if layout is None:
        return ["layout: the README has no Layout section"]
    faults = []
    engine = sorted(f for f in folders if f.startswith("engine/"))
    for folder in engine:
        if layout.count(folder) != 1:
            faults.append(f"layout: the README names {folder} {layout.count(folder)} times")
    for folder in layout:
        if folder not in folders:
            faults.append(f"layout: the README names {folder}, which builds nothing")
    position = {folder: i for i, folder in enumerate(layout)}
    for upper in engine:
        for lower in sorted(above.get(upper, ())):
            if lower in position and upper in position and position[lower] > position[upper]:
                faults.append(f"layout: the README lists {lower} above {upper}, which links it")
    return faults


def main(dot_path, build_dir):
    edges = read_graph(dot_path)
    reach = closure(edges)
    owners = read_targets(build_dir)
    by_stem = header_owners(owners)
    allowed = read_allowed()
    folders = folder_graph(edges, owners)
    for upper, lower in allowed:
        if lower in folders.get(upper, {}):
            allowed[(upper, lower)] = True
            del folders[upper][lower]
    above = closure(folders)
    every = set(folders) | {f for lower in folders.values() for f in lower}

    layout = read_layout()
    faults = layout_faults(layout, every, above)
    for upper, lower in sorted(folders.items()):
        for folder, why in sorted(lower.items()):
            if upper in above.get(folder, ()):
                faults.append(f"cycle: {upper} links {folder} ({why}) and is linked back")

    # Two folders the links leave unordered still may not reach up the Layout.
    layers = {folder: set(lower) for folder, lower in above.items()}
    for i, upper in enumerate(layout or ()):
        layers.setdefault(upper, set()).update(layout[:i])

    files = {rel: open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace").read() for rel in our_files()}
    for rel, text in files.items():
        stem, suffix = os.path.splitext(rel)
        users = owners.get(rel) if suffix in SOURCE_SUFFIXES else by_stem.get(stem)
        for spelled in INCLUDE.findall(text):
            header = resolve(rel, spelled)
            if header is None:
                continue
            if (rel, header) in allowed:
                allowed[(rel, header)] = True
                continue
            into, own = folder_of(header), folder_of(rel)
            if (own, into) in allowed:
                allowed[(own, into)] = True
            elif into != own and own in layers.get(into, ()):
                faults.append(f"upward: {rel} includes {header} ({into} is above {own})")
            libs = by_stem.get(os.path.splitext(header)[0], set())
            for user in sorted(users or ()):
                if libs and user not in libs and not libs & reach.get(user, set()):
                    faults.append(f"link: {rel} ({user}) includes {header} ({' '.join(sorted(libs))}) without linking it")

    faults += forward_faults(files, layers, allowed)

    for (upper, lower), used in sorted(allowed.items()):
        if not used:
            faults.append(f"allow: {upper} -> {lower} is allowed but no longer runs up; remove it")

    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
