#!/bin/sh
# A project that embeds this one with add_subdirectory(): it gets the library
# and none of the tests, benchmarks or the command, and a host built on the
# library target runs on a clip.
set -eu
source=$1 clip=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/host"
cat >"$work/host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(embedding_host C CXX)
add_subdirectory("$source" vedrano)
foreach(unwanted vedrano_tests vedrano-command bench_grid bench_process)
  if(TARGET \${unwanted})
    message(FATAL_ERROR "\${unwanted} is built for a project that embeds vedrano")
  endif()
endforeach()
foreach(option VEDRANO_TESTS VEDRANO_BENCHMARKS VEDRANO_COMMAND)
  if(\${option})
    message(FATAL_ERROR "\${option} is on by default in a subproject")
  endif()
endforeach()
add_executable(host "$source/examples/host.c")
target_link_libraries(host PRIVATE vedrano)
CMAKE
cmake -S "$work/host" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"
  exit 1
}
cmake --build "$work/build" -j4 >"$work/build.log" 2>&1 || {
  tail -n 30 "$work/build.log"
  exit 1
}
# Nothing beyond the library and the host was built.
if [ -e "$work/build/vedrano/libvedrano_testing.a" ]; then
  echo "the test archive was built for a subproject"
  exit 1
fi
"$work/build/host" "$clip" >"$work/host.txt"
grep -q '^frame 49$' "$work/host.txt"
echo "embedded with add_subdirectory: the library alone, and a host runs on it"
