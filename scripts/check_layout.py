#!/usr/bin/env python3
"""Fails when a file includes a header of a folder it may not use.

The host's folders stand in layers (README, Layout): a folder uses only the folders below it.
The engine is below them all, and support/ (header-only: the result type) below the engine.
The build links each folder's library only with the libraries below it, but a header-only use
of a higher folder would still compile; this check catches every wrong include. Nothing outside
the engine and its own tests includes the engine's internals (crdt/internal/).

    scripts/check_layout.py [ROOT]      checks the tree at ROOT (default: this repository)
    scripts/check_layout.py --self-test checks that a wrong include in a small tree is found
"""
import os
import re
import sys
import tempfile

# What each host folder may include besides itself; the engine (crdt/) is below them all.
USES = {
    "base": set(),
    "async": {"base"},
    "board": {"base", "async"},
    "http": {"base", "async"},
    "office": {"base", "async"},
    "media": {"base", "async"},
    "api": {"base", "async", "board", "http", "office", "media"},
    "export": {"base", "async", "board", "http", "office", "media", "api"},
    "host": {"base", "async", "board", "http", "office", "media", "api", "export"},
    "shell": {"base", "async", "board", "http", "office", "media", "api", "export", "host"},
}
# The host headers the fuzzers may include: units that need neither Boost nor the runtime.
FUZZ_HOST_HEADERS = {"src/media/image_codec.h"}
# Host sources the fuzz build compiles on their own (tests/fuzz/CMakeLists.txt): the fuzz targets
# may include them, and they include nothing of src/ but each other.
STANDALONE = {"src/host/mdns_codec.h", "src/host/mdns_codec.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def allowed_src(folder):
    """The src/ folders a file of `folder` may include, or None for any."""
    if folder is None:  # src/main.cpp: the program sees everything
        return None
    return USES[folder] | {folder}


def problems_of(rel, text):
    parts = rel.split("/")
    out = []
    if parts[0] == "support":
        # The shared header-only kit below the engine and the host: it knows neither.
        return [f"{rel}: support/ includes {inc}" for inc in INCLUDE.findall(text)
                if inc.split("/")[0] in ("crdt", "src", "tests", "bench", "support") and
                not inc.startswith("support/")]
    if parts[0] == "src" and len(parts) == 2 and rel != "src/main.cpp":
        return [f"{rel}: only main.cpp stands at the top of src/"]
    for inc in INCLUDE.findall(text):
        ip = inc.split("/")
        if rel in STANDALONE and ip[0] == "src" and inc not in STANDALONE:
            out.append(f"{rel}: is built alone for the fuzzer but includes {inc}")
        if parts[0] == "src":
            folder = parts[1] if len(parts) > 2 else None
            if len(parts) > 2 and folder not in USES:
                out.append(f"{rel}: src/{folder}/ is no folder of the layout")
                continue
            if ip[0] == "src":
                ok = allowed_src(folder)
                if len(ip) < 3 or (ok is not None and ip[1] not in ok):
                    out.append(f"{rel}: includes {inc}, above its folder")
            elif ip[0] == "tests":
                out.append(f"{rel}: includes test code {inc}")
        elif parts[0] == "crdt":
            if ip[0] in ("src", "tests"):
                out.append(f"{rel}: the engine includes {inc}")
            if parts[1] == "wasm" and inc.startswith("crdt/internal/"):
                out.append(f"{rel}: includes the engine's internal {inc}")
        elif parts[0] == "tests":
            group = parts[1]
            # The host's fuzzers (tests/fuzz/fuzz_host_*) drive the host's parsers and link its
            # libraries; the others are the engine's, with a few host units built alone.
            host_fuzzer = group == "fuzz" and parts[-1].startswith("fuzz_host_")
            if group in ("crdt", "fuzz", "wasm") and not host_fuzzer:
                if group == "fuzz" and inc in FUZZ_HOST_HEADERS:
                    continue
                if ip[0] == "src" and not (group == "fuzz" and inc in STANDALONE):
                    out.append(f"{rel}: an engine test includes {inc}")
                continue
            if host_fuzzer:
                if inc.startswith("crdt/internal/"):
                    out.append(f"{rel}: includes the engine's internal {inc}")
                continue
            if group == "support":
                continue
            if inc.startswith("crdt/internal/"):
                out.append(f"{rel}: includes the engine's internal {inc}")
            if ip[0] == "src" and group in USES and len(ip) >= 3:
                if ip[1] not in allowed_src(group):
                    out.append(f"{rel}: includes {inc}, above the folder it tests")
            if ip[0] == "tests" and len(ip) >= 3 and ip[1] not in (group, "support"):
                out.append(f"{rel}: includes another folder's test code {inc}")
        elif parts[0] == "bench":
            if inc.startswith("crdt/internal/"):
                out.append(f"{rel}: includes the engine's internal {inc}")
    return out


def check(root):
    found = []
    for top in ("support", "src", "crdt", "tests", "bench"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".h", ".cpp", ".hpp", ".cc")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    found += problems_of(rel, f.read())
    return found


def self_test():
    cases = [
        ("src/base/a.cpp", '#include "src/async/b.h"\n', True),
        ("src/http/a.cpp", '#include "src/api/b.h"\n', True),
        ("src/http/a.cpp", '#include "src/board/b.h"\n', True),
        ("src/media/a.cpp", '#include "src/http/b.h"\n', True),
        ("src/board/a.cpp", '#include "src/media/b.h"\n', True),
        ("src/api/a.cpp", '#include "src/media/b.h"\n', False),
        ("src/api/a.cpp", '#include "src/export/b.h"\n', True),
        ("src/export/a.cpp", '#include "src/api/b.h"\n', False),
        ("src/export/a.cpp", '#include "src/host/b.h"\n', True),
        ("src/host/a.cpp", '#include "src/export/b.h"\n', False),
        ("src/api/a.cpp", '#include "src/http/b.h"\n#include "src/board/c.h"\n', False),
        ("src/host/a.cpp", '#include "crdt/internal/block.h"\n', False),
        ("src/main.cpp", '#include "src/host/b.h"\n', False),
        ("src/host/a.cpp", '#include "src/shell/b.h"\n', True),
        ("src/shell/gtk/a.cpp", '#include "src/host/b.h"\n#include "src/shell/c.h"\n', False),
        ("tests/shell/gui/a.cpp", '#include "src/shell/gtk/b.h"\n', False),
        ("tests/host/a.cpp", '#include "src/shell/b.h"\n', True),
        ("src/stray.cpp", '#include "src/base/b.h"\n', True),
        ("src/stray.h", '#pragma once\n', True),
        ("src/extra/a.cpp", '#include "src/base/b.h"\n', True),
        ("crdt/a.cpp", '#include "src/base/b.h"\n', True),
        ("crdt/wasm/a.cpp", '#include "crdt/internal/block.h"\n', True),
        ("crdt/a.cpp", '#include "crdt/internal/block.h"\n', False),
        ("tests/http/a.cpp", '#include "src/api/b.h"\n', True),
        ("tests/http/a.cpp", '#include "tests/api/b.h"\n', True),
        ("tests/api/a.cpp", '#include "src/http/b.h"\n#include "tests/support/c.h"\n', False),
        ("tests/board/a.cpp", '#include "crdt/internal/doc_store.h"\n', True),
        ("tests/crdt/a.cpp", '#include "crdt/internal/doc_store.h"\n', False),
        ("tests/fuzz/fuzz_a.cpp", '#include "src/http/b.h"\n', True),
        ("tests/fuzz/fuzz_host_a.cpp", '#include "src/http/b.h"\n', False),
        ("tests/fuzz/fuzz_host_a.cpp", '#include "crdt/internal/doc_store.h"\n', True),
        ("tests/fuzz/a.cpp", '#include "src/media/image_codec.h"\n', False),
        ("tests/fuzz/a.cpp", '#include "src/media/media_store.h"\n', True),
        ("bench/a.cpp", '#include "crdt/internal/doc_store.h"\n', True),
        ("tests/fuzz/a.cpp", '#include "src/host/mdns_codec.h"\n', False),
        ("tests/fuzz/a.cpp", '#include "src/host/mdns.h"\n', True),
        ("tests/crdt/a.cpp", '#include "src/host/mdns_codec.h"\n', True),
        ("src/host/mdns_codec.cpp", '#include "src/host/mdns_codec.h"\n', False),
        ("src/host/mdns_codec.h", '#include "src/base/log.h"\n', True),
        ("src/host/mdns_codec.h", '#include "support/result.h"\n', False),
        ("crdt/a.h", '#include "support/result.h"\n', False),
        ("support/a.h", '#include "crdt/doc.h"\n', True),
        ("support/a.h", '#include "src/base/log.h"\n', True),
        ("support/a.h", '#include "support/b.h"\n', False),
    ]
    failures = 0
    for rel, text, wrong in cases:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            got = bool(check(root))
            if got != wrong:
                failures += 1
                print(f"self-test: {rel} with {text.strip()!r}: expected "
                      f"{'a finding' if wrong else 'none'}, got {check(root)}")
    print("self-test: " + ("passed" if failures == 0 else f"{failures} case(s) failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        sys.exit(self_test())
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = check(root)
    for line in found:
        print(line)
    print(f"layout: {len(found)} wrong include(s)" if found else "layout: every include is allowed")
    sys.exit(1 if found else 0)
