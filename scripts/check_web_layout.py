#!/usr/bin/env python3
"""Fails when a file of the web client imports from a folder it may not use, or files import
each other in a circle.

The client's folders in web/src/ stand in layers (README, Layout): a folder uses only the folders
listed for it in USES, each of which stands below it. The bundler would build any import; this
check keeps the layers readable from the tree. Type-only imports count: a circle of types is a
circle all the same.

    scripts/check_web_layout.py [ROOT]      checks itself on small trees that break a rule, then
                                            the client under ROOT (default: this repository)
    scripts/check_web_layout.py --self-test only the check of itself
"""
import os
import re
import sys
import tempfile

# What each folder of web/src/ may import besides itself, lowest first. A file belongs to the
# longest folder of the table its path starts with; "" is the top of src/ (start-up, routes, the
# e2e build's test handle), which may use every folder.
USES = {
    "engine": set(),
    "lib": set(),
    "host": {"lib"},
    "identity": {"host", "lib"},
    "sync": {"engine", "host", "identity", "lib"},
    "board/model": {"engine", "lib"},
    "stores": {"engine", "host", "identity", "sync", "board/model", "lib"},
    "connect": {"host", "lib"},
    "manual": {"host", "lib"},
    "offline": {"host", "lib"},
    "components": {"stores", "connect", "board/model", "identity", "host", "lib"},
    "editor": {"components", "stores", "board/model", "sync", "identity", "host", "engine", "lib"},
    "records": {"editor", "components", "stores", "board/model", "identity", "host", "engine", "lib"},
    "board/camera": {"stores", "board/model", "lib"},
    "board/threads": {"stores", "board/model", "lib"},
    "board/view": {"board/camera", "board/threads", "records", "editor", "components", "connect",
                   "stores", "board/model", "sync", "identity", "host", "engine", "lib"},
    "pages": {"board/view", "records", "editor", "components", "connect", "manual", "stores",
              "board/model", "sync", "identity", "host", "engine", "lib"},
}
# The only files at the top of src/.
TOP_FILES = {"main.ts", "router.ts", "App.vue", "Root.vue", "testHandle.ts", "env.d.ts"}
# Folders without code of their own (style sheets).
PLAIN = {"styles"}
# Circles that stay, each with its reason.
CIRCLES_ALLOWED = {
    # A document makes its shared types, and each type reaches the document it belongs to: the
    # engine's two halves name each other's types.
    ("engine/doc.ts", "engine/types.ts"),
}
SOURCE = (".ts", ".mts", ".vue")

STATIC = re.compile(r"""(?:^|[;}\n])\s*(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]""")
BARE = re.compile(r"""(?:^|[;}\n])\s*import\s*['"]([^'"]+)['"]""")
DYNAMIC = re.compile(r"""\bimport\(\s*['"]([^'"]+)['"]\s*\)""")
TYPEOF = re.compile(r"""\btypeof\s+import\(\s*['"]([^'"]+)['"]\s*\)""")
SCRIPT = re.compile(r"<script\b[^>]*>(.*?)</script>", re.S)
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.S)
LINE_COMMENT = re.compile(r"^\s*//.*$", re.M)


def code_of(rel, text):
    """The script of a file without its comments."""
    if rel.endswith(".vue"):
        text = "\n".join(SCRIPT.findall(text))
    return LINE_COMMENT.sub("", BLOCK_COMMENT.sub("", text))


def imports_of(rel, text):
    code = code_of(rel, text)
    found = []
    for pattern in (STATIC, BARE, DYNAMIC, TYPEOF):
        found += pattern.findall(code)
    return found


def resolve(rel, spec, files):
    """The file under src/ an import names, or None for a package."""
    if spec.startswith("@/"):
        base = spec[2:]
    elif spec.startswith("."):
        base = os.path.normpath(os.path.join(os.path.dirname(rel), spec)).replace(os.sep, "/")
    else:
        return None
    for candidate in (base, base + ".ts", base + ".mts", base + "/index.ts"):
        if candidate in files:
            return candidate
    return base  # a file the check does not read (a style sheet, the engine's module)


def unit_of(rel):
    """The folder of the table a file belongs to: "" at the top, None outside the layout."""
    folder = os.path.dirname(rel)
    if folder == "":
        return ""
    best = None
    for unit in USES:
        if folder == unit or folder.startswith(unit + "/"):
            if best is None or len(unit) > len(best):
                best = unit
    if best is None and folder.split("/")[0] in PLAIN:
        return folder.split("/")[0]
    return best


def problems(root):
    src = os.path.join(root, "web", "src")
    files = {}
    for dirpath, _, names in os.walk(src):
        for name in names:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if name.endswith(SOURCE):
                with open(path, encoding="utf-8", errors="replace") as f:
                    files[rel] = f.read()
    out = []
    edges = {rel: set() for rel in files}
    for rel, text in sorted(files.items()):
        unit = unit_of(rel)
        if unit is None:
            out.append(f"{rel}: {os.path.dirname(rel)}/ is no folder of the layout")
            continue
        if unit == "" and rel not in TOP_FILES:
            out.append(f"{rel}: only start-up, routes and the test handle stand at the top of src/")
        for spec in imports_of(rel, text):
            target = resolve(rel, spec, files)
            if target is None:
                continue
            if target in files:
                edges[rel].add(target)
            to = unit_of(target)
            if unit in ("", to) or to in PLAIN:
                continue
            if to is None or to == "" or to not in USES.get(unit, set()):
                out.append(f"{rel}: imports {spec}, which {unit}/ may not use")
    for circle in circles(edges):
        if tuple(circle) in CIRCLES_ALLOWED:
            continue
        out.append("files import each other in a circle: " + " -> ".join(circle + [circle[0]]))
    return out


def circles(edges):
    """Each group of files that reach each other through imports (Tarjan), in a stable order."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(max(10000, sys.getrecursionlimit()))
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return sorted(groups)


def self_test():
    # (files of a small tree, whether the check must find something)
    cases = [
        ({"host/a.ts": "import { b } from '@/stores/b';\n", "stores/b.ts": ""}, True),
        ({"host/a.ts": "import type { B } from '../stores/b';\n", "stores/b.ts": ""}, True),
        ({"host/a.ts": "export { b } from '@/stores/b';\n", "stores/b.ts": ""}, True),
        ({"host/a.ts": "const m = () => import('@/stores/b');\n", "stores/b.ts": ""}, True),
        ({"host/a.ts": "type M = typeof import('@/stores/b');\n", "stores/b.ts": ""}, True),
        ({"stores/a.ts": "import {\n  b,\n  c,\n} from '@/host/b';\n", "host/b.ts": ""}, False),
        ({"stores/a.ts": "import { v } from '@/board/view/v';\n", "board/view/v.ts": ""}, True),
        ({"board/model/a.ts": "import { s } from '@/stores/s';\n", "stores/s.ts": ""}, True),
        ({"board/threads/a.ts": "import { g } from '@/board/view/g';\n", "board/view/g.ts": ""}, True),
        ({"board/view/a.ts": "import { t } from '@/board/threads/t';\n", "board/threads/t.ts": ""}, False),
        ({"records/a.vue": "<script setup lang=\"ts\">\nimport B from '@/board/view/B.vue';\n</script>\n",
          "board/view/B.vue": ""}, True),
        ({"records/a.vue": "<template><p>import x from '@/pages/P.vue'</p></template>\n"}, False),
        ({"host/a.ts": "// import { b } from '@/stores/b';\n/* import('@/stores/b') */\n"}, False),
        ({"pages/a.vue": "<script setup lang=\"ts\">\nimport { m } from '@/main';\n</script>\n",
          "main.ts": ""}, True),
        ({"main.ts": "import { p } from './pages/p';\n", "pages/p.ts": ""}, False),
        ({"stray.ts": ""}, True),
        ({"board/a.ts": ""}, True),
        ({"extra/a.ts": ""}, True),
        ({"host/a.ts": "import vue from 'vue';\nimport '@/styles/base.css';\n"}, False),
        ({"host/a.ts": "import { b } from './b';\n", "host/b.ts": "import type { A } from './a';\n"}, True),
        ({"host/a.ts": "import { b } from './b';\n", "host/b.ts": "import { c } from './c';\n",
          "host/c.ts": ""}, False),
    ]
    failures = 0
    for tree, wrong in cases:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in tree.items():
                path = os.path.join(root, "web", "src", rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            found = problems(root)
            if bool(found) != wrong:
                failures += 1
                print(f"self-test: {tree}: expected {'a finding' if wrong else 'none'}, got {found}")
    print("web layout self-test: " + ("passed" if failures == 0 else f"{failures} case(s) failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        sys.exit(self_test())
    if self_test() != 0:
        sys.exit(1)
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = problems(root)
    for line in found:
        print(line)
    print(f"web layout: {len(found)} problem(s)" if found else "web layout: every import is allowed")
    sys.exit(1 if found else 0)
