#!/usr/bin/env bash
# Installs the build into an empty prefix, builds the example player against it
# twice (the CMake package, then pkg-config), runs the example's own test, and
# plays the example against vrl-gateway on a free 127.0.0.1 port: every heartbeat
# must be acknowledged and the gateway must find no problem. When the build has
# vrl::gstreamer, a program using it is built both ways too, and run.
#
#   consume_test.sh BUILD_DIR SOURCE_DIR GATEWAY CXX [FLAGS]
# FLAGS (the sanitizer flags of the build, say) go to every compile and link.
set -euo pipefail
build=$1 src=$2 gateway=$3 cxx=$4 flags=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vrl-consume.XXXXXX")
gw_pid=""
cleanup() { [ -n "$gw_pid" ] && kill "$gw_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libvrl.*' -print -quit)")
echo "installed into $prefix (libraries in ${libdir#"$prefix"/})"

# 1. find_package(vrl CONFIG REQUIRED) and vrl::posix alone.
cmake -S "$src/examples/linux_player" -B "$work/with-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
ctest --test-dir "$work/with-cmake" --output-on-failure

# 2. pkg-config, as a Makefile would use it (--static when only archives were installed).
static=""
[ -e "$libdir/libvrl.so" ] || static="--static"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags "$src/examples/linux_player/main.cpp" -o "$work/with-pkg-config" \
  $(pkg-config $static --cflags --libs vrl-posix) -Wl,-rpath,"$libdir"
echo "built with pkg-config: $(pkg-config --modversion vrl-posix) $static"

play() {
  local name=$1 player=$2
  local out="$work/$name.gateway" record="$work/$name.jsonl"
  "$gateway" --port 0 --hb-interval 1 --record "$record" >"$out" 2>&1 &
  gw_pid=$!
  local url=""
  for _ in $(seq 100); do
    url=$(grep -o 'http://127.0.0.1:[0-9]*' "$out" | head -n1 || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "$name: the gateway did not start"; cat "$out"; return 1; }
  "$player" --gateway "$url" --storage "$work/$name.state" >"$work/$name.player"
  kill "$gw_pid"; wait "$gw_pid" || true; gw_pid=""
  grep -q '^done$' "$work/$name.player" || { echo "$name: the player did not finish"; return 1; }
  if grep -q PROBLEM "$out"; then
    echo "$name: the gateway found problems:"; grep PROBLEM "$out"; return 1
  fi
  # Each heartbeat but a session's last is acknowledged by the time the next one
  # leaves (its "hbinfos" record says "ok"); the last is answered when the gateway
  # logged it, since the gateway replies to everything it logs.
  python3 - "$record" "$name" <<'PY'
import json, sys
sent, acked = {}, {}
for line in open(sys.argv[1]):
    hb = json.loads(line)
    sid = hb["sid"]
    sent.setdefault(sid, set()).add(hb["seq"])
    for info in hb.get("hbinfos", []):
        if info.get("err") == "ok":
            acked.setdefault(sid, set()).add(info["seq"])
total = sum(len(s) for s in sent.values())
missing = {sid: sorted(s - {max(s)} - acked.get(sid, set())) for sid, s in sent.items()}
missing = {sid: m for sid, m in missing.items() if m}
if total < 6 or missing:
    sys.exit(f"{sys.argv[2]}: {total} heartbeats, not acknowledged: {missing}")
print(f"{sys.argv[2]}: {total} heartbeats from {len(sent)} sessions, all acknowledged, no problems")
PY
}
play cmake-package "$work/with-cmake/linux_player"
LD_LIBRARY_PATH="$libdir" play pkg-config "$work/with-pkg-config"

# 3. vrl::gstreamer, through the CMake package (which finds GStreamer) and pkg-config.
if compgen -G "$libdir/libvrl-gstreamer.*" >/dev/null; then
  consumer="$src/tests/package/gst_consumer"
  # Under ThreadSanitizer, as in tests/gstreamer: the memory calls of the
  # uninstrumented GLib and GStreamer are not checked.
  export TSAN_OPTIONS="${TSAN_OPTIONS:-} ignore_noninstrumented_modules=1"
  cmake -S "$consumer" -B "$work/gst-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$work/gst-cmake" >/dev/null
  # The installed libraries carry no run path: libvrl-gstreamer finds libvrl here.
  LD_LIBRARY_PATH="$libdir" "$work/gst-cmake/gst_consumer"
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++17 $flags "$consumer/main.cpp" -o "$work/gst-pkg-config" \
    $(pkg-config $static --cflags --libs vrl-gstreamer) -Wl,-rpath,"$libdir"
  LD_LIBRARY_PATH="$libdir" "$work/gst-pkg-config"
  echo "vrl::gstreamer: built with the CMake package and with pkg-config, and ran"
fi
