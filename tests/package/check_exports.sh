#!/usr/bin/env bash
# The dynamic symbols a shared library defines must be exactly its public API,
# as listed (demangled, sorted) in the expected file: the surface cannot grow or
# shrink by accident. Symbols of the toolchain (the linker's own, sanitizers') are
# not the library's and are left out.
#   check_exports.sh LIBRARY EXPECTED
set -euo pipefail
lib=$1 expected=$2
# UBSan's vptr check keeps a weak copy of the type information of each class the
# library calls virtually through, and the version script exports the copies of the
# public interface classes: in an instrumented build the Velmora type information is
# left out on both sides.
typeinfo_copies='^$'
if nm -D --undefined-only "$lib" | grep -c __ubsan_handle_dynamic_type_cache_miss >/dev/null; then
  typeinfo_copies='^typeinfo (name )?for Velmora::'
fi
actual=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3- |
  grep -Ev '^(_init|_fini|_edata|_end|__bss_start|__odr_asan.*|__asan.*|__ubsan.*|__tsan.*|__sanitizer.*)$' |
  grep -Ev "$typeinfo_copies" | LC_ALL=C sort -u)
if ! diff -u <(grep -Ev "$typeinfo_copies" "$expected" | LC_ALL=C sort -u) <(echo "$actual"); then
  echo "check_exports: $(basename "$lib") exports other symbols than $expected lists (- listed, + exported)"
  exit 1
fi
echo "check_exports: $(basename "$lib") exports the $(echo "$actual" | wc -l) listed symbols"
