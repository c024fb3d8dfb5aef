#!/usr/bin/env bash
# Builds quillon's window and takes PNG pictures of the main window and of the help dialog, in a
# light and a dark palette, at 1x and 2x scale, under a virtual X display:
# `bash scripts/screenshot.sh [OUTDIR]` (default build/screenshots).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/screenshots}
bash scripts/setup.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target quillon_screenshot
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
for scale in 1 2; do
  QT_SCALE_FACTOR=$scale xvfb-run -a -s "-screen 0 2600x1800x24 -dpi 96" \
    build/default/quillon/quillon_screenshot "$out" "${scale}x"
done
