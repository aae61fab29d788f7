#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a test program under GStreamer's leaks tracer: it must pass, and at
# gst_deinit (the program's last step) no GStreamer object or mini object made
# while it ran may still be alive.
#   check_leaks.sh PROGRAM
set -euo pipefail
program=$1
log=$(mktemp "${TMPDIR:-/tmp}/vrl-gst-leaks.XXXXXX")
trap 'rm -f "$log"' EXIT
status=0
GST_TRACERS=leaks GST_DEBUG=GST_TRACER:7 GST_DEBUG_NO_COLOR=1 "$program" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "check_leaks: $(basename "$program") failed ($status)"
  exit 1
fi
# The tracer's record format lines name "object-alive" too; the leaks are the
# lines with an address.
leaks=$(grep 'object-alive' "$log" | grep -v 'gst_tracer_record_build_format' || true)
if [ -n "$leaks" ] || grep -q 'Leaks detected' "$log"; then
  echo "check_leaks: $(basename "$program") leaves GStreamer objects alive:"
  echo "$leaks" | sed 's/.*object-alive, /  /' | cut -c1-240
  exit 1
fi
echo "check_leaks: $(basename "$program") passed and left no GStreamer object alive"
