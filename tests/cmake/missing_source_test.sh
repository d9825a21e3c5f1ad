#!/bin/sh
# A source the build helpers are given that does not exist stops the configure step with its
# name, for the library areas and for the tests alike; present and build-made sources configure.
# usage: missing_source_test.sh SOURCE_DIR
set -eu
root=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/present.cpp"

configure() {  # configure NAME HELPER-CALL
  mkdir -p "$tmp/$1"
  cat >"$tmp/$1/CMakeLists.txt" <<EOT
cmake_minimum_required(VERSION 3.22)
project(probe CXX)
find_package(Threads REQUIRED)
add_library(GTest::gtest INTERFACE IMPORTED)
add_library(GTest::gtest_main INTERFACE IMPORTED)
function(gtest_discover_tests)
endfunction()
include($root/cmake/EngineArea.cmake)
$2
EOT
  cmake -S "$tmp/$1" -B "$tmp/$1/build" >"$tmp/$1.log" 2>&1
}

fail=0
expect() {  # expect NAME ok|error HELPER-CALL [TEXT]
  if configure "$1" "$3"; then got=ok; else got=error; fi
  if [ "$got" != "$2" ]; then
    echo "$1: expected $2, got $got"; cat "$tmp/$1.log"; fail=1
  elif [ -n "${4:-}" ] && ! grep -q "$4" "$tmp/$1.log"; then
    echo "$1: reason \"$4\" missing"; cat "$tmp/$1.log"; fail=1
  fi
}

expect area_present ok "engine_area(a SOURCES $tmp/present.cpp)"
expect area_missing error "engine_area(a SOURCES $tmp/present.cpp $tmp/gone.cpp)" "source $tmp/gone.cpp does not exist"
expect area_generated ok "add_custom_command(OUTPUT $tmp/made.cpp COMMAND true)
engine_area(a SOURCES $tmp/made.cpp)"
expect area_empty error "engine_area(a SOURCES)" "engine_a: no sources"
expect test_present ok "engine_test(t SOURCES $tmp/present.cpp)"
expect test_missing error "engine_test(t SOURCES $tmp/gone_test.cpp)" "source $tmp/gone_test.cpp does not exist"
exit $fail
