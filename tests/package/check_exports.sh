#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The dynamic symbols a shared library defines must be exactly its public API,
# as listed (demangled, one a line) in the expected file: the surface cannot grow
# or shrink by accident. A line "? SYMBOL" may or may not be exported; so may the
# table and type information of the three interfaces without a key function
# (IPlatform, IMonitorNotifier, IVelmoraStreamerProxy), which a compiler emits
# only where it needs them (the optimiser drops some, the undefined-behaviour
# sanitizer's type checks add others). Symbols of the
# toolchain (the linker's own, sanitizers') are not the library's and are left out.
#   check_exports.sh LIBRARY EXPECTED
set -euo pipefail
lib=$1 expected=$2
actual=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3- |
  grep -Ev '^(_init|_fini|_edata|_end|__bss_start|__odr_asan.*|__asan.*|__ubsan.*|__tsan.*|__sanitizer.*)$' |
  LC_ALL=C sort -u)
# The core's interfaces have no key function: any library may or may not emit them.
interfaces=$(for c in IPlatform IMonitorNotifier IVelmoraStreamerProxy; do
  printf 'typeinfo for Velmora::%s\ntypeinfo name for Velmora::%s\nvtable for Velmora::%s\n' "$c" "$c" "$c"
done)
optional=$( (sed -n 's/^? //p' "$expected"; echo "$interfaces") | LC_ALL=C sort -u)
required=$(grep -v '^? ' "$expected" | LC_ALL=C sort -u | LC_ALL=C comm -23 - <(echo "$optional"))
if [ -n "$optional" ]; then
  actual=$(LC_ALL=C comm -23 <(echo "$actual") <(echo "$optional"))
fi
if ! diff -u <(echo "$required") <(echo "$actual"); then
  echo "check_exports: $(basename "$lib") exports other symbols than $expected lists (- listed, + exported)"
  exit 1
fi
echo "check_exports: $(basename "$lib") exports the $(echo "$actual" | wc -l) listed symbols"
