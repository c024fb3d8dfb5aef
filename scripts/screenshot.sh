#!/usr/bin/env bash
# Builds quillon's window and braxel-window and takes PNG pictures of their windows and dialogs,
# in light and dark palettes, at 1x and 2x scale, under a virtual X display:
# `bash scripts/screenshot.sh [OUTDIR]` (default build/screenshots).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/screenshots}
bash scripts/setup.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target quillon_screenshot braxel_screenshot
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
for scale in 1 2; do
  QT_SCALE_FACTOR=$scale xvfb-run -a -s "-screen 0 2600x1800x24 -dpi 96" \
    build/default/quillon/quillon_screenshot "$out" "${scale}x"
done

# braxel-window beside them: at 1x and 2x, and in a dark palette.
xvfb-run -a -s "-screen 0 1280x900x24 -dpi 96" build/default/braxel/braxel_screenshot "$out"
QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 2560x1800x24 -dpi 96" build/default/braxel/braxel_screenshot "$out" -2x
xvfb-run -a -s "-screen 0 1280x900x24 -dpi 96" build/default/braxel/braxel_screenshot "$out" -dark --dark
