#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The dynamic symbols a shared library defines must be exactly its public API,
# as listed (demangled, one a line) in the expected file: the surface cannot grow
# or shrink by accident. The table and type information of the three interfaces
# without a key function (IPlatform, IMonitorNotifier, IVelmoraStreamerProxy) may
# or may not be exported: a compiler emits them only where it needs them (the
# optimiser drops some, the undefined-behaviour sanitizer's type checks add
# others). Symbols of the toolchain (the linker's own, sanitizers') are not the
# library's and are left out.
#   check_exports.sh LIBRARY EXPECTED
set -euo pipefail
lib=$1 expected=$2
actual=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3- |
  grep -Ev '^(_init|_fini|_edata|_end|__bss_start|__odr_asan.*|__asan.*|__ubsan.*|__tsan.*|__sanitizer.*)$' |
  LC_ALL=C sort -u)
optional=$(for c in IPlatform IMonitorNotifier IVelmoraStreamerProxy; do
  printf 'typeinfo for Velmora::%s\ntypeinfo name for Velmora::%s\nvtable for Velmora::%s\n' "$c" "$c" "$c"
done | LC_ALL=C sort -u)
required=$(LC_ALL=C sort -u "$expected" | LC_ALL=C comm -23 - <(echo "$optional"))
actual=$(LC_ALL=C comm -23 <(echo "$actual") <(echo "$optional"))
if ! diff -u <(echo "$required") <(echo "$actual"); then
  echo "check_exports: $(basename "$lib") exports other symbols than $expected lists (- listed, + exported)"
  exit 1
fi
echo "check_exports: $(basename "$lib") exports the $(echo "$actual" | wc -l) listed symbols"
