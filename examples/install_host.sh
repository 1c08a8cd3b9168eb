#!/bin/sh
# Installs the bromhub component of a build tree into a temporary prefix and
# builds examples/vote_host.c against it twice, as host projects do: with
# pkg-config and as a CMake project with find_package(bromhub). Each program
# must start (its libraries found through their RPATHs) and end cleanly.
#   install_host.sh BUILD_DIR VOTE_HOST_C LIBDIR C_COMPILER
set -eu
build=$1
source=$2
libdir=$3
cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" --component bromhub >"$work/install.log"
for f in "include/bromhub/bromhub.h" "$libdir/pkgconfig/bromhub.pc" "$libdir/cmake/bromhub/bromhubConfig.cmake" \
         "$libdir/cmake/bromhub/bromhubConfigVersion.cmake" "$libdir/libbromhub.so"; do
  [ -e "$prefix/$f" ] || { echo "install_host: $f not installed" >&2; exit 1; }
done

# The program runs: --help, then a call with no gateway behind the address,
# which opens and closes a server and must give up with status 1 and its
# message, not crash.
check() {
  "$1" --help | grep -q "usage: vote_host"
  set +e
  "$1" --local 127.0.0.1:0 --gateway 127.0.0.1:9 --timeout 1 >"$work/run.out" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 1 ] || ! grep -q "no gateway registered" "$work/run.out"; then
    echo "install_host: $1 without a gateway ended with status $status:" >&2
    cat "$work/run.out" >&2
    exit 1
  fi
}

# pkg-config.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pc_libdir=$(pkg-config --variable=libdir bromhub)
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags bromhub) "$source" -o "$work/vote_host_pc" \
  $(pkg-config --libs bromhub) -Wl,-rpath,"$pc_libdir"
check "$work/vote_host_pc"
echo "install_host: built and ran with pkg-config ($(pkg-config --modversion bromhub))"

# CMake package.
mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(vote_host_project LANGUAGES C)
set(CMAKE_C_STANDARD 11)
find_package(bromhub 0.1 REQUIRED)
add_executable(vote_host "$source")
target_link_libraries(vote_host PRIVATE bromhub::bromhub)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/configure.log" || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/project/build" >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
check "$work/project/build/vote_host"
echo "install_host: built and ran with find_package(bromhub)"
