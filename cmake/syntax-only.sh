#!/bin/sh
# Compiler launcher for test sources a build compiles only for the compiler's diagnostics (see
# PAVLET_TEST_WARNINGS_ONLY): the compiler parses and checks the file without generating code,
# still writes its dependency file, and an empty object stands in for the output, so the build
# checks the file again only when it or a header it includes changed.
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit $?
[ -n "$out" ] && : >"$out"
