#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages of a build tree with CPack and checks what each one
# holds: the runtime package the shared libraries and the licence, the development
# package the headers, the CMake package and the pkg-config files (the GStreamer
# adapter's too when the build has it), the tools package the two programs; and
# that no internal header or library is shipped.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vrl-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }

lib='usr/lib/(x86_64-linux-gnu/|[a-z0-9_]+-linux-gnu/)?'
# The GStreamer adapter is in the build when its library is.
gstreamer=0
compgen -G "$build/proxies/gstreamer/libvrl-gstreamer.*" >/dev/null && gstreamer=1
# Exactly these headers are installed (in C sort order).
public_headers=""
for h in client.h dictionary.h events.h export.h fake_platform.h gstreamer.hpp monitor.h platform.h \
         posix_platform.h session.h version.h vrl.hpp; do
  [ "$h" = gstreamer.hpp ] && [ "$gstreamer" = 0 ] && continue
  public_headers+="usr/include/vrl/$h "
done
failed=0
check() {  # check PACKAGE-GLOB REGEX...: every regex matches a path in the package
  local deb
  deb=$(find "$work" -maxdepth 1 -name "$1" -print -quit)
  [ -n "$deb" ] || { echo "no package $1"; ls "$work"; failed=1; return; }
  shift
  dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's#^\./##' >"$work/list"
  echo "$(basename "$deb"): $(grep -cv '/$' "$work/list") files"
  for want in "$@"; do
    grep -Eq "^$want\$" "$work/list" || { echo "  missing: $want"; failed=1; }
  done
  local headers
  headers=$(grep -E '\.(h|hpp)$' "$work/list" | LC_ALL=C sort | tr '\n' ' ' || true)
  if [ -n "$headers" ] && [ "$headers" != "$public_headers" ]; then
    echo "  headers other than the public ones: $headers"; failed=1
  fi
  if grep -Eq 'internal|_objects' "$work/list"; then
    echo "  internal files shipped:"; grep -E 'internal|_objects' "$work/list"; failed=1
  fi
}

shared=0
[ -e "$build/core/libvrl.so" ] && shared=1
gst_runtime=() gst_development=()
if [ "$gstreamer" = 1 ]; then
  gst_runtime=("${lib}libvrl-gstreamer\.so\.0(\.[0-9]+\.[0-9]+)?")
  gst_development=('usr/include/vrl/gstreamer\.hpp' "${lib}pkgconfig/vrl-gstreamer\.pc")
fi
if [ "$shared" = 1 ]; then
  check 'libvrl0_*.deb' "${lib}libvrl\.so\.0(\.[0-9]+\.[0-9]+)?" "${lib}libvrl-posix\.so\.0(\.[0-9]+\.[0-9]+)?" \
    "${lib}libvrl-cpp\.so\.0(\.[0-9]+\.[0-9]+)?" 'usr/share/doc/libvrl/LICENSE' "${gst_runtime[@]}"
fi
check 'libvrl-dev_*.deb' 'usr/include/vrl/client\.h' 'usr/include/vrl/session\.h' \
  'usr/include/vrl/events\.h' 'usr/include/vrl/monitor\.h' 'usr/include/vrl/dictionary\.h' \
  'usr/include/vrl/platform\.h' 'usr/include/vrl/posix_platform\.h' 'usr/include/vrl/fake_platform\.h' \
  'usr/include/vrl/export\.h' 'usr/include/vrl/version\.h' 'usr/include/vrl/vrl\.hpp' \
  "${lib}libvrl-fake\.a" "${lib}pkgconfig/vrl-cpp\.pc" \
  "${lib}cmake/vrl/vrlConfig\.cmake" "${lib}cmake/vrl/vrlConfigVersion\.cmake" \
  "${lib}cmake/vrl/vrlTargets\.cmake" "${lib}pkgconfig/vrl\.pc" "${lib}pkgconfig/vrl-posix\.pc" \
  "$([ "$shared" = 1 ] && echo "${lib}libvrl\.so" || echo "${lib}libvrl\.a")" "${gst_development[@]}"
if [ -e "$build/tools/gateway/vrl-gateway" ]; then
  check 'vrl-tools_*.deb' 'usr/bin/vrl-gateway' 'usr/bin/vrl-play'
fi
# The development package depends on the runtime package of the same version.
dev=$(find "$work" -maxdepth 1 -name 'libvrl-dev_*.deb' -print -quit)
depends=$(dpkg-deb -f "$dev" Depends)
echo "libvrl-dev depends on: $depends"
grep -q 'libvrl0 (= ' <<<"$depends" || { echo "  libvrl-dev does not depend on libvrl0"; failed=1; }
exit "$failed"
