#!/usr/bin/env bash
# make dist: builds the shipped programs (the Linux packer, the Windows packer
# and the launchers) in release mode in build/release, and writes into
# build/dist:
#   pelorun-VERSION-windows-x86_64.zip   pelorun.exe with the launchers beside it
#   pelorun_VERSION-1_amd64.deb          the Linux packer as cmake --install lays it out
#   pelorun-VERSION.tar.gz               the source of the commit (git archive)
#   SHA256SUMS
#
# Two runs on the same commit give the same bytes, wherever the tree lies:
# every time is the commit's (SOURCE_DATE_EPOCH), the compilers map the tree's
# paths away, the PE headers carry no link time, and the archives list their
# entries sorted, owned by root, with fixed modes and times.
#
# With SIGN_CERT and SIGN_KEY (PEM files) pelorun.exe and the launchers are
# signed with osslsigncode before they are archived; a signature holds its
# signing time, so signed output differs from run to run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${DIST_JOBS:-2}
sign_cert=${SIGN_CERT:-}
sign_key=${SIGN_KEY:-}
if { [ -n "$sign_cert" ] && [ -z "$sign_key" ]; } || { [ -z "$sign_cert" ] && [ -n "$sign_key" ]; }; then
  echo "dist: SIGN_CERT and SIGN_KEY go together" >&2
  exit 2
fi

if ! git rev-parse --verify -q HEAD >/dev/null; then
  echo "dist: needs a git checkout (the commit gives the time and the source archive)" >&2
  exit 1
fi
if ! git diff --quiet HEAD --; then
  echo "dist: warning: changes not committed are built, but the source archive holds only HEAD" >&2
fi
version=$(sed -n 's/^project(pelorun VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "dist: no version in CMakeLists.txt" >&2; exit 1; }
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C.UTF-8
umask 022

release="$root/build/release"
out="$root/build/dist"
stage="$release/stage"

# ---------------------------------------------------------------- build
windows_build="$release/windows"
native_build="$release/native"
cmake -S "$root" -B "$windows_build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DPELORUN_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-s >/dev/null
cmake --build "$windows_build" -j "$jobs"
# Debian's hardening flags, as lintian expects of a packaged program.
cmake -S "$root" -B "$native_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELORUN_TESTS=OFF \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro -Wl,-z,now" \
  -DPELORUN_WINDOWS_LAUNCHER="$windows_build/bin/pelorun-launcher.exe" \
  -DPELORUN_WINDOWS_CONSOLE_LAUNCHER="$windows_build/bin/pelorun-launcher-console.exe" >/dev/null
cmake --build "$native_build" -j "$jobs"

# ---------------------------------------------------------------- stage
# The install rules decide what ships: whatever launchers they put under
# share/pelorun go into both packages.
rm -rf "$stage" "$out"
mkdir -p "$stage" "$out"
# The Windows programs are linked stripped (-s): strip would give them a
# link time again.
cmake --install "$windows_build" --prefix "$stage/windows" >/dev/null
cmake --install "$native_build" --prefix "$stage/deb/usr" --strip >/dev/null
# What Debian's dh_strip also drops.
strip --remove-section=.comment --remove-section=.note "$stage/deb/usr/bin/pelorun"

sign() {
  local file=$1
  osslsigncode sign -certs "$sign_cert" -key "$sign_key" -h sha256 -in "$file" -out "$file.signed" >/dev/null
  mv "$file.signed" "$file"
}
if [ -n "$sign_cert" ]; then
  for file in "$stage/windows/bin/pelorun.exe" "$stage"/windows/share/pelorun/*.exe "$stage"/deb/usr/share/pelorun/*.exe; do
    sign "$file"
  done
fi

# ---------------------------------------------------------------- zip
zip_root="$stage/zip/pelorun-$version-windows-x86_64"
mkdir -p "$zip_root"
cp "$stage/windows/bin/pelorun.exe" "$stage"/windows/share/pelorun/*.exe "$zip_root/"
cp README.md LICENSE THIRD-PARTY-NOTICES.txt CHANGELOG.md "$zip_root/"
python3 "$root/scripts/dist_zip.py" "$out/pelorun-$version-windows-x86_64.zip" "$stage/zip"

# ---------------------------------------------------------------- deb
deb_root="$stage/deb"
doc="$deb_root/usr/share/doc/pelorun"
mkdir -p "$doc" "$deb_root/DEBIAN"
cp dist/debian/copyright "$doc/copyright"
cp THIRD-PARTY-NOTICES.txt "$doc/"
gzip -9n <CHANGELOG.md >"$doc/changelog.gz"
{
  echo "pelorun ($version-1) unstable; urgency=medium"
  echo
  echo "  * Release $version; see /usr/share/doc/pelorun/changelog.gz."
  echo
  echo " -- The Pelorun developers <pelorun@example.org>  $(date -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.Debian.gz"
for page in "$deb_root"/usr/share/man/man1/*.1; do
  gzip -9n "$page"
done
# Built here, not uploaded to Debian: its first changelog entry closes no bug.
mkdir -p "$deb_root/usr/share/lintian/overrides"
echo "pelorun: initial-upload-closes-no-bugs" >"$deb_root/usr/share/lintian/overrides/pelorun"

# The packer's Depends, read from what it links.
shlibs_dir="$release/shlibs"
rm -rf "$shlibs_dir"
mkdir -p "$shlibs_dir/debian"
printf 'Source: pelorun\n\nPackage: pelorun\nArchitecture: amd64\n' >"$shlibs_dir/debian/control"
depends=$(cd "$shlibs_dir" && dpkg-shlibdeps -O "$deb_root/usr/bin/pelorun" | sed -n 's/^shlibs:Depends=//p')

find "$deb_root" -type d -exec chmod 0755 {} +
find "$deb_root" -type f -exec chmod 0644 {} +
chmod 0755 "$deb_root/usr/bin/"*
installed_size=$(find "$deb_root/usr" -type f -printf '%s\n' | awk '{kib += int(($1 + 1023) / 1024)} END {print kib}')
cat >"$deb_root/DEBIAN/control" <<CONTROL
Package: pelorun
Version: $version-1
Architecture: amd64
Maintainer: The Pelorun developers <pelorun@example.org>
Installed-Size: $installed_size
Depends: $depends
Section: devel
Priority: optional
Description: pack a folder into a self-extracting Windows launcher
 pelorun packs a folder into one Windows executable: a small launcher that
 carries the folder as a zstd-compressed tar archive, unpacks it into a
 private temporary folder behind a progress window, runs the application
 and removes the folder afterwards. The packer runs on Linux; it also
 inspects, lists, verifies and extracts such packages.
CONTROL
(cd "$deb_root" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
find "$deb_root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$deb_root" "$out/pelorun_${version}-1_amd64.deb" >/dev/null

# ---------------------------------------------------------------- source
git archive --format=tar --prefix="pelorun-$version/" HEAD | gzip -9n >"$out/pelorun-$version.tar.gz"

(cd "$out" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
echo "dist: $out"
(cd "$out" && ls -l)
