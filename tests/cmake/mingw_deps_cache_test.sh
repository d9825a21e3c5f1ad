#!/bin/sh
# deps/build-mingw-deps.sh with a valid cache reports it cached and touches nothing outside its
# folder: no apt call (no source list written, no update). With a stale stamp it goes on to
# build, and first asks for the source entry. apt, dpkg-query and id are stand-ins here, so the
# real system is never touched.
# usage: mingw_deps_cache_test.sh SOURCE_DIR
set -eu
root=$1
script=$root/deps/build-mingw-deps.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
for tool in apt-get apt-cache; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/apt-calls"\nexit 1\n' "$tool" "$tmp" >"$tmp/bin/$tool"
done
cat >"$tmp/bin/dpkg-query" <<'EOT'
#!/bin/sh
case "$*" in
  *libavcodec-dev*) printf '7:5.1.9-0+deb12u1' ;;
  *libopus-dev*) printf '1.3.1-3' ;;
  *) exit 1 ;;
esac
EOT
printf '#!/bin/sh\necho 1000\n' >"$tmp/bin/id"
chmod +x "$tmp/bin/"*
recipe=$(sha1sum "$script" | cut -c1-12)

fail=0
check() {  # check NAME FFMPEG-STAMP EXPECTED-STATUS EXPECTED-TEXT APT-CALLED(yes|no)
  out=$tmp/$1
  mkdir -p "$out/prefix"
  echo "$2 $recipe" >"$out/prefix/.ffmpeg.version"
  echo "1.3.1-3 $recipe" >"$out/prefix/.opus.version"
  rm -f "$tmp/apt-calls"
  status=0
  PATH="$tmp/bin:$PATH" bash "$script" "$out" >"$out.log" 2>&1 || status=$?
  called=no
  [ -f "$tmp/apt-calls" ] && called=yes
  if [ "$status" != "$3" ] || ! grep -q -- "$4" "$out.log" || [ "$called" != "$5" ]; then
    echo "FAIL $1: status $status (want $3), apt called: $called (want $5), output:"
    cat "$out.log"
    [ -f "$tmp/apt-calls" ] && cat "$tmp/apt-calls"
    fail=1
  fi
}

check valid '7:5.1.9-0+deb12u1' 0 'mingw ffmpeg .*: cached' no
check stale '7:5.1.8-0+deb12u1' 1 'no deb-src entry' yes
exit $fail
