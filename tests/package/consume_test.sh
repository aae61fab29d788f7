#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into an empty prefix, builds the example player against it
# twice (the CMake package, then pkg-config), runs the example's own test, builds
# and runs a small program of the C++ interface the same two ways, and plays the
# example against vrl-gateway on a free 127.0.0.1 port: every heartbeat must be
# acknowledged and the gateway must find no problem. When the build has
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

# 3. The C++ interface: vrl::cpp alone (the CMake package) and vrl-cpp (pkg-config);
#    each program is refused a customer key of 49 bytes before anything starts.
if [ -e "$libdir/pkgconfig/vrl-cpp.pc" ]; then
  mkdir -p "$work/cpp-src"
  cat >"$work/cpp-src/main.cpp" <<'CPP'
#include <vrl/vrl.hpp>

#include <cstdio>

int main() {
    vrl::ClientOptions options;
    options.customerKey = std::string(49, 'k');
    std::error_code ec;
    const vrl::Client client = vrl::Client::create(options, ec);
    std::printf("%s\n", ec.message().c_str());
    return ec == vrl::Errc::customer_key_too_long && !client ? 0 : 1;
}
CPP
  cat >"$work/cpp-src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(cpp_consumer LANGUAGES CXX)
find_package(vrl 0.2 CONFIG REQUIRED)
add_executable(cpp_consumer main.cpp)
target_link_libraries(cpp_consumer PRIVATE vrl::cpp)
CMAKE
  cmake -S "$work/cpp-src" -B "$work/cpp-with-cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$work/cpp-with-cmake" >/dev/null
  "$work/cpp-with-cmake/cpp_consumer"
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++17 $flags "$work/cpp-src/main.cpp" -o "$work/cpp-with-pkg-config" \
    $(pkg-config $static --cflags --libs vrl-cpp) -Wl,-rpath,"$libdir"
  "$work/cpp-with-pkg-config"
  echo "the C++ interface: built with vrl::cpp alone and with pkg-config vrl-cpp"
fi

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
  "$player" --gateway "$url" --storage "$work/$name.state" "${@:3}" >"$work/$name.player"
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

# 4. vrl::gstreamer, through the CMake package (which finds GStreamer) and pkg-config.
if compgen -G "$libdir/libvrl-gstreamer.*" >/dev/null; then
  # Under the sanitizers, GLib's and GStreamer's own doings are suppressed as in
  # the adapter's tests.
  supp="$src/tests/gstreamer"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:fast_unwind_on_malloc=0:print_suppressions=0"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$supp/tsan.supp"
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

  # The GStreamer example: playbin over a clip made here, reported to a gateway.
  media="$work/clip.webm"
  gst-launch-1.0 -q videotestsrc num-buffers=150 ! video/x-raw,framerate=30/1 ! \
    vp8enc deadline=1 ! webmmux ! filesink location="$media" >/dev/null
  cmake -S "$src/examples/gstreamer_player" -B "$work/gst-example" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$work/gst-example" >/dev/null
  LD_LIBRARY_PATH="$libdir" play gstreamer-example "$work/gst-example/gstreamer_player" --uri "file://$media" --fake-sinks
fi
