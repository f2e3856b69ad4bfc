#!/usr/bin/env bash
# Builds the Debian package zuzudid_<version>_<arch>.deb.
#
#   scripts/package.sh [--build-dir DIR] [--output DIR] [--fast] [--no-lintian]
#   scripts/package.sh --bin DIR [--allow-unhardened] [--output DIR] [--fast] [--no-lintian]
#
# Without --bin: installs what is needed, configures DIR (default build-rel) as a Release build
# with Debian's hardening flags, builds the programs and the manual pages and packages them.
# With --bin: packages the programs already built in that bin folder and the manual pages of
# its build (DIR/../man); programs built without the hardening flags (immediate binding, RELRO,
# fortified calls) are refused unless --allow-unhardened (the sanitizer build's packaging test).
# The package lands in --output (default: the project folder), compressed with xz, or quickly
# with gzip -1 under --fast (the tests package large sanitizer builds); lintian then checks it
# and any error or warning fails the script.
#
# Layout (README, "Install from the package"):
#   /usr/lib/zuzudid/           zuzudid, zuzudid-client, litePDF.so: the modules folder
#     zuzudid.conf -> /etc/zuzudid/zuzudid.conf      (conffile)
#     temp         -> /var/lib/zuzudid/temp
#     certstore    -> /var/lib/zuzudid/certstore
#     pfx          -> /var/lib/zuzudid/pfx
#   /usr/sbin/zuzudid, /usr/bin/zuzudid-client        links into the modules folder
#   /lib/systemd/system/ZuzuDIDService.service         the unit "zuzudid service-unit" prints
#   /usr/share/man/man{1,5,8}/                          zuzudid-client(1), zuzudid.conf(5), zuzudid(8)
#   /usr/share/bash-completion/completions/            completion of both programs
#   /etc/logrotate.d/zuzudid                           rotation of the audit file (conffile)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

build_dir="$here/build-rel"
bin=""
output="$here"
run_lintian=1
allow_unhardened=0
compression=(-Zxz)
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --fast) compression=(-Zgzip -z1); shift ;;
    --no-lintian) run_lintian=0; shift ;;
    --allow-unhardened) allow_unhardened=1; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

if [ -z "$bin" ]; then
  "$here/scripts/install-deps.sh" test
  cd "$here"
  # Debian's hardening flags come from the build itself (ZUZUDID_HARDENING, dpkg-buildflags).
  cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DZUZUDID_SANITIZE=OFF -DZUZUDID_HARDENING=ON
  cmake --build "$build_dir" -j "$(nproc)" --target zuzudid zuzudid-client zuzudid_litepdf zuzudid_man
  bin="$build_dir/bin"
fi
bin=$(cd "$bin" && pwd)
man="$(dirname "$bin")/man"
for f in zuzudid zuzudid-client litePDF.so; do
  [ -f "$bin/$f" ] || { echo "package.sh: $bin/$f is missing; build it first" >&2; exit 1; }
done
for f in zuzudid.8 zuzudid-client.1 zuzudid.conf.5; do
  [ -f "$man/$f" ] || { echo "package.sh: $man/$f is missing; build the target zuzudid_man (go-md2man) first" >&2; exit 1; }
done

# What lintian checks of the hardening flags: immediate binding, read-only relocations and
# fortified libc calls in every program and library.
unhardened() {
  # grep reads all of readelf's output (-c): an early exit would fail the pipe under pipefail.
  readelf -dW "$1" | grep -cE '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' >/dev/null || { echo "no immediate binding (-z now)"; return; }
  readelf -lW "$1" | grep -c 'GNU_RELRO' >/dev/null || { echo "no RELRO (-z relro)"; return; }
  readelf --dyn-syms -W "$1" | grep -cE ' __[a-z0-9_]+_chk(@|$)' >/dev/null || { echo "no fortified calls (_FORTIFY_SOURCE)"; return; }
}
if [ "$allow_unhardened" = 0 ]; then
  for f in zuzudid zuzudid-client litePDF.so; do
    why=$(unhardened "$bin/$f")
    if [ -n "$why" ]; then
      echo "package.sh: $bin/$f was built without Debian's hardening flags: $why." >&2
      echo "Build with -DZUZUDID_HARDENING=ON (a Release build), or pass --allow-unhardened." >&2
      exit 1
    fi
  done
fi

mkdir -p "$output"
output=$(cd "$output" && pwd)

# The version and the commit are the executable's own.
read -r _ version commit_text < <("$bin/zuzudid" --version)
commit=${commit_text#(commit }
commit=${commit%)}
arch=$(dpkg --print-architecture)
maintainer=${ZUZUDID_MAINTAINER:-"ZuzuDID developers <suporte@zuzudid.invalid>"}
deb="$output/zuzudid_${version}_${arch}.deb"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root="$stage/root"
modules=/usr/lib/zuzudid
doc=/usr/share/doc/zuzudid
completions=/usr/share/bash-completion/completions
install -d -m 0755 "$root" "$root/DEBIAN" "$root$modules" "$root/usr/sbin" "$root/usr/bin" \
  "$root/lib/systemd/system" "$root/etc/zuzudid" "$root$doc/examples" "$root$completions" \
  "$root/usr/share/man/man1" "$root/usr/share/man/man5" "$root/usr/share/man/man8" "$root/etc/logrotate.d"

install -m 0755 "$bin/zuzudid" "$bin/zuzudid-client" "$root$modules/"
install -m 0644 "$bin/litePDF.so" "$root$modules/"
strip --remove-section=.comment --remove-section=.note "$root$modules/zuzudid" "$root$modules/zuzudid-client"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root$modules/litePDF.so"
# The programs find their files beside their real path, the modules folder.
ln -s ../lib/zuzudid/zuzudid "$root/usr/sbin/zuzudid"
ln -s ../lib/zuzudid/zuzudid-client "$root/usr/bin/zuzudid-client"
# What the server reads and writes beside itself lives where the system keeps such things.
ln -s /etc/zuzudid/zuzudid.conf "$root$modules/zuzudid.conf"
ln -s /var/lib/zuzudid/temp "$root$modules/temp"
ln -s /var/lib/zuzudid/certstore "$root$modules/certstore"
ln -s /var/lib/zuzudid/pfx "$root$modules/pfx"

"$bin/zuzudid" service-unit --executable "$modules/zuzudid" > "$root/lib/systemd/system/ZuzuDIDService.service"
chmod 0644 "$root/lib/systemd/system/ZuzuDIDService.service"

install -m 0644 "$here/packaging/zuzudid.conf.example" "$root/etc/zuzudid/zuzudid.conf"
install -m 0644 "$here/packaging/logrotate/zuzudid" "$root/etc/logrotate.d/zuzudid"
install -m 0644 "$here/packaging/zuzudid.conf.example" "$root$doc/examples/zuzudid.conf.example"
install -m 0644 "$here/packaging/debian/copyright" "$root$doc/copyright"
gzip -9n < "$here/README.md" > "$root$doc/README.md.gz"
# The guides README.md points to.
install -d -m 0755 "$root$doc/docs"
for guide in "$here"/docs/*.md; do
  gzip -9n < "$guide" > "$root$doc/docs/$(basename "$guide").gz"
  chmod 0644 "$root$doc/docs/$(basename "$guide").gz"
done
for page in zuzudid.8 zuzudid-client.1 zuzudid.conf.5; do
  gzip -9n < "$man/$page" > "$root/usr/share/man/man${page##*.}/$page.gz"
  chmod 0644 "$root/usr/share/man/man${page##*.}/$page.gz"
done
install -m 0644 "$here/packaging/bash-completion/zuzudid" "$here/packaging/bash-completion/zuzudid-client" \
  "$root$completions/"
{
  echo "zuzudid ($version) stable; urgency=medium"
  echo
  echo "  * Built from commit $commit."
  echo
  echo " -- $maintainer  $(date -R)"
} | gzip -9n > "$root$doc/changelog.gz"
chmod 0644 "$root$doc/README.md.gz" "$root$doc/changelog.gz"

# Dependencies from the shared libraries the programs use, and the programs the maintainer
# scripts run (useradd, deb-systemd-helper), and the p11-kit proxy the default settings load.
mkdir -p "$stage/debian"
printf 'Source: zuzudid\n\nPackage: zuzudid\nArchitecture: any\n' > "$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O -e"root$modules/zuzudid" -e"root$modules/zuzudid-client" \
  -e"root$modules/litePDF.so" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
depends="$shlibs, passwd, init-system-helpers (>= 1.54~), p11-kit-modules"

for script in postinst prerm postrm; do
  install -m 0755 "$here/packaging/debian/$script" "$root/DEBIAN/$script"
done
install -m 0644 "$here/packaging/debian/conffiles" "$root/DEBIAN/conffiles"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@INSTALLED_SIZE@|$size|" -e "s|@DEPENDS@|$depends|" \
  "$here/packaging/debian/control.in" > "$root/DEBIAN/control"
chmod 0644 "$root/DEBIAN/control"

dpkg-deb --root-owner-group "${compression[@]}" --build "$root" "$deb" >/dev/null
if [ "$run_lintian" = 1 ]; then
  lintian --fail-on error,warning --suppress-tags-from-file /dev/null "$deb"
fi
echo "$deb"
