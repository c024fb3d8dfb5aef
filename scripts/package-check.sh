#!/usr/bin/env bash
# Builds the Debian packages and checks them as a user would meet them: lintian, the desktop entry
# and AppStream data validated, then a fresh Debian 12 root where they are installed with apt, run
# (version, an import of the demo tune, braxel on a small pack, the manual page), removed, and the
# root compared with what it was before. Runs as root. The root is made once by debootstrap from
# Debian's archive and kept as a tarball under /var/cache, with the packages apt fetched for it,
# so that later runs are quick.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

echo "-- packages"
bash scripts/package.sh
debs=(build/packages/quillon_*.deb build/packages/braxel_*.deb)

echo "-- lintian"
lintian --fail-on error --suppress-tags running-with-root-privileges "${debs[@]}"

echo "-- desktop entry and AppStream data"
desktop-file-validate packaging/quillon.desktop | tee /dev/stderr | (! grep -q .)
appstreamcli validate --no-net --pedantic packaging/metainfo/*.metainfo.xml

cache=/var/cache/hockeytools-package-check
base=$cache/debian12-minbase.tar.gz
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$cache/apt"
if [[ ! -s $base ]]; then
  echo "-- making the Debian 12 root (once)"
  made=$(mktemp -d)
  debootstrap --variant=minbase --include=man-db bookworm "$made" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log"; exit 1; }
  rm -rf "$made/var/cache/apt/archives/"*.deb
  tar -C "$made" -czf "$base.tmp" .
  mv "$base.tmp" "$base"
  rm -rf "$made"
fi

root=$(mktemp -d /tmp/hockeytools-root.XXXXXX)
cleanup() {
  for m in var/cache/apt/archives dev/pts dev proc; do
    mountpoint -q "$root/$m" && umount -l "$root/$m"
  done
  rm -rf "$root"
}
trap cleanup EXIT
tar -C "$root" -xzf "$base"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind "$cache/apt" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home LANG=C.UTF-8 "$@"; }
export DEBIAN_FRONTEND=noninteractive
in_root apt-get update -qq

# Everything in the root except what apt, dpkg and the run itself change.
listing() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./var/cache \
    -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log -o -path ./run \) -prune \
    -o -print | sort)
}
listing >"$root/tmp/before"

echo "-- installing with apt"
mkdir -p "$root/tmp/debs" "$root/tmp/home" "$root/tmp/work"
cp "${debs[@]}" "$root/tmp/debs/"
in_root apt-get install -y -qq --no-install-recommends /tmp/debs/quillon_*.deb /tmp/debs/braxel_*.deb >/dev/null

echo "-- running"
cp build/default/demo/demo-tune.wav "$root/tmp/work/"
in_root quillon --version
in_root quillon import --reverb 64 /tmp/work/demo-tune.wav /tmp/work
test -s "$root/tmp/work/demo-tune.asf"
in_root quillon info /tmp/work/demo-tune.asf >/dev/null
printf 'one\n' >"$root/tmp/work/one.txt"
printf 'two\n' >"$root/tmp/work/two.txt"
(cd "$root/tmp/work" && in_root sh -c 'cd /tmp/work && braxel -p small.viv one.txt two.txt')
in_root braxel -l /tmp/work/small.viv | tee "$root/tmp/listing"
grep -qi 'two.txt' "$root/tmp/listing"
in_root man -w quillon
in_root man -w braxel
in_root /usr/libexec/quillon/quillon-window --version  # the window's libraries are all there

echo "-- removing"
in_root apt-get purge -y -qq quillon braxel >/dev/null
in_root apt-get autoremove --purge -y -qq >/dev/null
if in_root dpkg -l quillon braxel 2>/dev/null | grep -q '^[a-z][a-z] '; then
  in_root dpkg -l quillon braxel | grep '^[a-z][a-z] ' | grep -v '^un'
  echo "package-check: packages still known to dpkg" && exit 1
fi
listing >"$root/tmp/after"
if ! diff "$root/tmp/before" "$root/tmp/after"; then
  echo "package-check: files left in the root after removal (above)"
  exit 1
fi
echo "package-check: the packages install, run and remove cleanly on Debian 12"
