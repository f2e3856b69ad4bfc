#!/usr/bin/env bash
# Builds the Debian package zuzudid_<version>_<arch>.deb.
#
#   scripts/package.sh [--build-dir DIR] [--output DIR] [--fast] [--no-lintian]
#   scripts/package.sh --bin DIR [--output DIR] [--fast] [--no-lintian]
#
# Without --bin: installs what is needed, configures DIR (default build-rel) as a Release build
# with Debian's hardening flags, builds the programs and packages them. With --bin: packages the
# programs already built in that bin folder (the packaging tests use their own build so).
# The package lands in --output (default: the project folder), compressed with xz, or quickly
# with gzip -1 under --fast (the tests package large sanitizer builds); lintian then checks it
# and any error fails the script.
#
# Layout (README, "Install from the package"):
#   /usr/lib/zuzudid/           zuzudid, zuzudid-client, litePDF.so: the modules folder
#     zuzudid.conf -> /etc/zuzudid/zuzudid.conf      (conffile)
#     temp         -> /var/lib/zuzudid/temp
#     certstore    -> /var/lib/zuzudid/certstore
#     pfx          -> /var/lib/zuzudid/pfx
#   /usr/sbin/zuzudid, /usr/bin/zuzudid-client        links into the modules folder
#   /lib/systemd/system/ZuzuDIDService.service         the unit "zuzudid service-unit" prints
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

build_dir="$here/build-rel"
bin=""
output="$here"
run_lintian=1
compression=(-Zxz)
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --fast) compression=(-Zgzip -z1); shift ;;
    --no-lintian) run_lintian=0; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

if [ -z "$bin" ]; then
  "$here/scripts/install-deps.sh" test
  cd "$here"
  # Debian's hardening flags; the optimisation level stays the Release build's.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  export DEB_CFLAGS_MAINT_STRIP="-O2 -g" DEB_CXXFLAGS_MAINT_STRIP="-O2 -g"
  # _FORTIFY_SOURCE marks more results as must-use than the code base's -Werror expects;
  # those stay warnings here.
  cppflags="$(dpkg-buildflags --get CPPFLAGS) -Wno-error=unused-result"
  cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
    -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
  cmake --build "$build_dir" -j "$(nproc)" --target zuzudid zuzudid-client zuzudid_litepdf
  bin="$build_dir/bin"
fi
bin=$(cd "$bin" && pwd)
mkdir -p "$output"
output=$(cd "$output" && pwd)
for f in zuzudid zuzudid-client litePDF.so; do
  [ -f "$bin/$f" ] || { echo "package.sh: $bin/$f is missing; build it first" >&2; exit 1; }
done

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
install -d -m 0755 "$root" "$root/DEBIAN" "$root$modules" "$root/usr/sbin" "$root/usr/bin" \
  "$root/lib/systemd/system" "$root/etc/zuzudid" "$root$doc/examples"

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
install -m 0644 "$here/packaging/zuzudid.conf.example" "$root$doc/examples/zuzudid.conf.example"
install -m 0644 "$here/packaging/debian/copyright" "$root$doc/copyright"
gzip -9n < "$here/README.md" > "$root$doc/README.md.gz"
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
  lintian --fail-on error --suppress-tags-from-file /dev/null "$deb"
fi
echo "$deb"
