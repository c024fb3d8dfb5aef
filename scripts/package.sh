#!/usr/bin/env bash
# Builds the Debian packages quillon and braxel into build/packages/ from the default build:
# `bash scripts/package.sh`. Install them with `apt-get install ./build/packages/quillon_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
out=build/packages
rm -rf "$out"
mkdir -p "$out"
cpack --config build/default/CPackConfig.cmake -B "$PWD/$out" >/dev/null
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb
