#!/usr/bin/env bash
# Builds FFmpeg (H.264/HEVC decoders and parsers, DXVA2, swscale) and libopus for i686 mingw
# from Debian's own source packages, into <out>/prefix. The result is cached: it is rebuilt
# only when the source package version changes.
#   deps/build-mingw-deps.sh <out dir>      (default: build/mingw-deps)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/build/mingw-deps}" && cd "${1:-$root/build/mingw-deps}" && pwd)
prefix=$out/prefix
jobs=${JOBS:-6}
host=i686-w64-mingw32

# apt-get source needs a deb-src entry: a copy of the machine's Debian entry. Only a build
# asks for it; a valid cache touches nothing outside <out>.
ensure_deb_src() {
  if apt-cache showsrc ffmpeg 2>/dev/null | grep -q '^Version:'; then return; fi
  local src=/etc/apt/sources.list.d/debian.sources dst=/etc/apt/sources.list.d/debian-src.sources
  if [ "$(id -u)" -ne 0 ] || [ ! -e "$src" ]; then
    echo "no deb-src entry for Debian; add one (see WINDOWS.md) and rerun" >&2
    exit 1
  fi
  sed 's/^Types: deb$/Types: deb-src/' "$src" > "$dst"
  apt-get -o DPkg::Lock::Timeout=900 update -qq
}

# The version the Linux build uses: the source version of its installed development package;
# without one, the newest source version apt offers.
source_version() {  # source_version <source package> <its -dev package>
  local v
  v=$(dpkg-query -W -f='${source:Version}' "$2" 2>/dev/null || true)
  if [ -z "$v" ]; then
    v=$(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
  fi
  [ -n "$v" ] || { echo "no version of $1 known: install $2" >&2; exit 1; }
  echo "$v"
}

srcdir() {  # folder of an unpacked source; make cannot cope with the epoch's colon
  local v=${2#*:}
  echo "$out/src/$1-$v"
}

fetch() {  # fetch <package> <version>: unpacks the source with Debian's patches applied
  local pkg=$1 ver=$2 dir
  dir=$(srcdir "$1" "$2")
  [ -d "$dir" ] && return
  rm -rf "$out/dl" "$dir.tmp" && mkdir -p "$out/dl" "$out/src"
  (cd "$out/dl" && apt-get source --download-only -qq "$pkg=$ver" 2>&1 | grep -v unsandboxed || true)
  dpkg-source --no-check -x "$(ls "$out"/dl/"${pkg}"_*.dsc | head -1)" "$dir.tmp" >/dev/null
  mv "$dir.tmp" "$dir"
  rm -rf "$out/dl"
}

build_opus() {
  local dir
  dir=$(srcdir opus "$1")
  (cd "$dir" && rm -rf _b && mkdir _b && cd _b &&
    ../configure --host=$host --prefix="$prefix" --enable-shared --disable-static \
      --disable-doc --disable-extra-programs \
      CC="$host-gcc -static-libgcc" CFLAGS="-O2 -D_FORTIFY_SOURCE=0" &&
    make -j"$jobs" && make install)
}

build_ffmpeg() {
  local dir asm=()
  dir=$(srcdir ffmpeg "$1")
  command -v nasm >/dev/null || asm=(--disable-x86asm)
  (cd "$dir" && rm -rf _b && mkdir _b && cd _b &&
    ../configure --prefix="$prefix" --enable-cross-compile --cross-prefix=$host- --arch=x86 \
      --target-os=mingw32 --disable-everything --disable-programs --disable-doc --disable-network \
      --disable-avdevice --disable-avformat --disable-avfilter --disable-swresample \
      --enable-decoder=h264,hevc --enable-parser=h264,hevc \
      --enable-hwaccel=h264_dxva2,hevc_dxva2 --enable-dxva2 --enable-swscale \
      --enable-shared --disable-static --disable-pthreads --enable-w32threads \
      --extra-ldflags=-static "${asm[@]}" &&
    make -j"$jobs" && make install)
}

want="ffmpeg=$(source_version ffmpeg libavcodec-dev) opus=$(source_version opus libopus-dev)"
mkdir -p "$prefix"
# One stamp per package: a new version of one (or a change of this recipe) rebuilds only that one.
recipe=$(sha1sum "$0" | cut -c1-12)
for pv in $want; do
  pkg=${pv%%=*} ver="${pv#*=} $recipe" stamp=$prefix/.$pkg.version
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$ver" ]; then
    echo "mingw $pkg $ver: cached"
    continue
  fi
  echo "mingw $pkg $ver: building"
  rm -f "$stamp"
  ensure_deb_src
  fetch "$pkg" "${pv#*=}"
  if ! "build_$pkg" "${pv#*=}" > "$out/$pkg.log" 2>&1; then
    tail -40 "$out/$pkg.log" >&2
    echo "mingw $pkg $ver: build failed, log in $out/$pkg.log" >&2
    exit 1
  fi
  echo "$ver" > "$stamp"
done
echo "mingw deps in $prefix"
