#!/usr/bin/env bash
# Builds the Debian packages and checks them as a user would meet them: lintian, the desktop entry
# and AppStream data validated, then a fresh Debian 12 root where they are installed with apt, run
# (version, an import of the demo tune, braxel on a small pack, the manual page), removed, and the
# root compared with what it was before. Runs as root. The root is made once by debootstrap from
# Debian's archive and kept as a tarball under /var/cache, with the packages apt fetched for it,
# so that later runs are quick.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "-- packages"
bash scripts/package.sh
debs=(build/packages/quillon_*.deb build/packages/braxel_*.deb)

echo "-- lintian"
lintian --fail-on error "${debs[@]}" 2> >(grep -v "running with root privileges" >&2)

echo "-- desktop entry and AppStream data"
remarks=$(desktop-file-validate packaging/quillon.desktop 2>&1) || true
[[ -z $remarks ]] || { echo "$remarks"; exit 1; }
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
mount --bind /dev/pts "$root/dev/pts"
mount --bind "$cache/apt" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
chmod 755 "$root"  # the root's own folder: other users of the root (man) go through it
in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
apt_() { in_root apt-get -o APT::Sandbox::User=root "$@"; }
apt_ update -qq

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
names=()
for deb in "${debs[@]}"; do names+=("/tmp/debs/$(basename "$deb")"); done
apt_ install -y -qq --no-install-recommends "${names[@]}" >/dev/null

echo "-- running"
cp build/default/demo/demo-tune.wav "$root/tmp/work/"
in_root quillon --version
in_root quillon import --reverb 64 /tmp/work/demo-tune.wav /tmp/work
test -s "$root/tmp/work/demo-tune.asf"
in_root quillon info /tmp/work/demo-tune.asf >/dev/null
# A BIGF pack of two small files: directory of two entries, then their data.
printf 'BIGF\0\0\0\x38\0\0\0\x02\0\0\0\x30\0\0\0\x30\0\0\0\x04one.txt\0\0\0\0\x34\0\0\0\x04two.txt\0one\ntwo\n' \
  >"$root/tmp/work/small.viv"
in_root braxel -l /tmp/work/small.viv | tee "$root/tmp/listing"
grep -q 'two.txt' "$root/tmp/listing"
in_root sh -c 'cd /tmp/work && braxel -u small.viv two.txt'
[[ $(cat "$root/tmp/work/two.txt") == two ]]
in_root man -w quillon
in_root man -w braxel
in_root /usr/libexec/quillon/quillon-window --version  # the window's libraries are all there

echo "-- removing"
apt_ purge -y -qq quillon braxel >/dev/null
apt_ autoremove --purge -y -qq >/dev/null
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
