# Warnings, sanitizers and the helpers that every library folder uses.

add_compile_options(-Wall -Wextra)

if(TALLY_SANITIZE)
  add_compile_options(-fsanitize=${TALLY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TALLY_SANITIZE})
endif()

if(TALLY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TALLY_FUZZ needs clang (libFuzzer)")
  endif()
  # Libraries get coverage instrumentation; only the fuzz programs link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
# SQLite 3 (Debian libsqlite3-dev) for the local result store.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLite3 REQUIRED IMPORTED_TARGET GLOBAL sqlite3)
# pugixml (Debian libpugixml-dev) for utilkit's XML reader.
pkg_check_modules(pugixml REQUIRED IMPORTED_TARGET GLOBAL pugixml)
# libpq (Debian libpq-dev) for the school-wide result store in PostgreSQL.
pkg_check_modules(libpq REQUIRED IMPORTED_TARGET GLOBAL libpq)

if(TALLY_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TALLY_BENCH)
  find_package(benchmark REQUIRED)
endif()

# tally_library(<name> SOURCES ... [LINKS ...])
# One shared library with hidden symbols (each library's own export macro in its
# headers marks what it exports); its public headers are in <folder>/include.
function(tally_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# tally_test(<name> SOURCES ... LINKS ... [LABELS ...])
# One GoogleTest program, its tests registered one by one with ctest; tests
# that run threads carry LABELS threads (scripts/test runs those under TSan).
# tests/support is on its include path.
function(tally_test name)
  if(NOT TALLY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
