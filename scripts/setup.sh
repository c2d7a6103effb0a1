#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages only,
# and builds the Windows-side libraries (zstd, GoogleTest) from Debian's sources
# into build/deps/windows. Safe to run again: a ready machine returns in seconds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
prefix="$deps/windows"

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev python3
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 xvfb xauth
  zstd libzstd-dev
  googletest libgtest-dev libcli11-dev libxxhash-dev
  libarchive-tools tar time lintian
  libssl-dev openssl osslsigncode icoutils help2man
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Debian's source entries for the same suites, so `apt-get source` can fetch
# zstd. This is a system-wide change: the file below stays after the set-up
# (the README says so).
enable_deb_src() {
  local list=/etc/apt/sources.list.d/pelorun-deb-src.sources
  [ -f "$list" ] && return 1
  local tmp
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in *pelorun-deb-src*) continue ;; esac
    # Copy only the stanzas that point at Debian's own archives.
    awk 'BEGIN{RS=""; ORS="\n\n"} /Types:[^\n]*deb/ && /debian/ {sub(/Types:[^\n]*/, "Types: deb-src"); print}' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb [^#]*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp.list" || true
    if [ -s "$tmp.list" ]; then as_root cp "$tmp.list" /etc/apt/sources.list.d/pelorun-deb-src.list; fi
    rm -f "$tmp.list"
  fi
  if [ -s "$tmp" ]; then as_root cp "$tmp" "$list"; else as_root touch "$list"; fi
  rm -f "$tmp"
  return 0
}

need_update=0
if enable_deb_src; then need_update=1; fi
if [ ${#missing[@]} -gt 0 ]; then need_update=1; fi
if [ ! -f "$prefix/lib/libzstd.a" ] && ! ls /var/lib/apt/lists/*Sources* >/dev/null 2>&1; then need_update=1; fi

if [ $need_update -eq 1 ]; then
  echo "setup: apt-get update"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

toolchain="$root/cmake/mingw-w64-x86_64.cmake"
mkdir -p "$deps/src" "$prefix"

# zstd for Windows, from Debian's libzstd source package, configured as
# Debian builds its own: multithreaded, and reading the legacy v0.5+ frames,
# so the launcher and the Linux packer accept the same payloads.
if [ ! -f "$prefix/lib/libzstd.a" ]; then
  echo "setup: building zstd for Windows from Debian's source package"
  rm -rf "$deps/src/zstd"
  mkdir -p "$deps/src/zstd"
  # Newest version first; a mirror may lack the sources of one suite (seen with
  # the security suite), so fall back to the next version Debian lists.
  fetched=0
  for version in $(apt-cache showsrc libzstd | awk '/^Version:/ {print $2}' | sort -rV); do
    if (cd "$deps/src/zstd" && apt-get source --download-only -qq "libzstd=$version" >/dev/null 2>&1); then
      fetched=1
      break
    fi
    rm -f "$deps/src/zstd"/*
  done
  if [ $fetched -eq 0 ]; then
    echo "setup: could not fetch Debian's libzstd source package" >&2
    exit 1
  fi
  (cd "$deps/src/zstd" && dpkg-source -x --no-check ./*.dsc src >/dev/null)
  cmake -S "$deps/src/zstd/src/build/cmake" -B "$deps/src/zstd/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=ON \
    -DZSTD_LEGACY_SUPPORT=ON -DZSTD_LEGACY_LEVEL=5 >/dev/null
  cmake --build "$deps/src/zstd/build" >/dev/null
  cmake --install "$deps/src/zstd/build" >/dev/null
fi

# GoogleTest for Windows, from the sources Debian ships in /usr/src/googletest.
if [ ! -f "$prefix/lib/libgtest.a" ]; then
  echo "setup: building GoogleTest for Windows from /usr/src/googletest"
  cmake -S /usr/src/googletest -B "$deps/src/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF \
    -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$deps/src/googletest-build" >/dev/null
  cmake --install "$deps/src/googletest-build" >/dev/null
fi

# CLI11 and xxHash are used header-only; the cross build must not see the
# host's /usr/include, so their headers are copied next to the other
# Windows-side dependencies.
mkdir -p "$prefix/include"
if [ ! -f "$prefix/include/CLI/CLI.hpp" ]; then
  cp -r /usr/include/CLI "$prefix/include/"
fi
if [ ! -f "$prefix/include/xxhash.h" ]; then
  cp /usr/include/xxhash.h "$prefix/include/"
fi

echo "setup: ready"
