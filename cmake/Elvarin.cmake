# Shared build settings and the helpers every folder uses.
find_package(PkgConfig REQUIRED)

set(ELVARIN_WARNINGS -Wall -Wextra -Wpedantic)
add_compile_options(${ELVARIN_WARNINGS})

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers std::expected only when the compiler reports the C++20 concepts
  # level, which clang 16 implements but does not yet advertise.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
endif()

if(ELVARIN_SANITIZE OR ELVARIN_TSAN)
  # Reports need file and line only: line tables build faster and link much smaller than full
  # debug information.
  add_compile_options(-gline-tables-only)
endif()
if(ELVARIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ELVARIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The libraries' and programs' optimisation level (the tests' own code: ELVARIN_TEST_CODE_OPTIONS),
# after the build type's, so that it wins:
#   optimised build  -O2 rather than the Release type's -O3, a sound shipping level: -O3 takes
#                    about 6% more of the compiler's time, and only the password rating's loops
#                    gain much from it (those keep it: elvarin_optimize_fully);
#   AddressSanitizer -O0: optimising the code these sanitizers add takes well over half of the
#                    build's compile time, and the tests then take only about a fifth more time to
#                    run. The checks are the same (an optimiser can only remove some);
#   ThreadSanitizer  -O1, the level its runs are usually made at: the threads run close to their
#                    speed at -O2, for about 7% less of the compiler's time (at -O0 it would be
#                    about 40% less, with slower threads).
set(ELVARIN_OPTIMIZE "" CACHE STRING "Optimisation level of the libraries and programs (for example -O1); empty: the build's own")
set(elvarin_optimize ${ELVARIN_OPTIMIZE})
if(NOT elvarin_optimize)
  if(ELVARIN_SANITIZE)
    set(elvarin_optimize -O0)
  elseif(ELVARIN_TSAN)
    set(elvarin_optimize -O1)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(elvarin_optimize -O2)
  endif()
endif()
if(elvarin_optimize)
  add_compile_options(${elvarin_optimize})
endif()

# elvarin_optimize_fully(<target>...): in the optimised build these targets keep -O3, where its
# loop vectorising pays: the password rating runs on every keystroke, and at -O2 its scans of a
# long text take up to two and a half times as long (bench/masterpw).
function(elvarin_optimize_fully)
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT ELVARIN_OPTIMIZE AND NOT ELVARIN_SANITIZE AND NOT ELVARIN_TSAN)
    foreach(t ${ARGN})
      target_compile_options(${t} PRIVATE -O3)
    endforeach()
  endif()
endfunction()
# In the sanitizer builds the tests' own code (test programs, test services, GoogleTest) is
# compiled without optimisation: optimising it under the sanitizers takes about two thirds of
# its compile time, and the tests spend little of their time in it. (Under ThreadSanitizer the
# libraries keep ELVARIN_OPTIMIZE's level: the threads run closer to their real speed.)
set(ELVARIN_TEST_CODE_OPTIONS "")
if(ELVARIN_SANITIZE OR ELVARIN_TSAN)
  set(ELVARIN_TEST_CODE_OPTIONS -O0)
endif()
# Most of a file's compile time goes to reading and instantiating the headers it shares with
# the other files of its library or program, so each library's and test program's files are
# compiled in batches of this many, each batch one file that includes them (0: each file alone).
# A cold sanitizer build on two cores took 1,062 s of processor time in batches of 8 and 852 s in
# batches of 16.
set(ELVARIN_BATCH 16 CACHE STRING "Files of a library or test program compiled together")

# LLVM's linker where the compiler can use it: it links the large test and sanitizer programs
# several times faster than the GNU linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ELVARIN_HAVE_LLD)
if(ELVARIN_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# The libraries are thin archives: an index of the objects, which stay where they are, instead of
# a copy of them all (both linkers read them).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# External libraries, found once, as imported targets named pkg::<name>.
function(elvarin_pkg name module)
  if(NOT TARGET pkg::${name})
    pkg_check_modules(ELVPKG_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    add_library(pkg::${name} ALIAS PkgConfig::ELVPKG_${name})
  endif()
endfunction()

elvarin_pkg(sodium libsodium)
elvarin_pkg(argon2 libargon2)
elvarin_pkg(openssl "libcrypto")
elvarin_pkg(icu "icu-uc;icu-i18n")
elvarin_pkg(psl libpsl)
elvarin_pkg(pcre2 libpcre2-8)
elvarin_pkg(zip libzip)
elvarin_pkg(qrencode libqrencode)
elvarin_pkg(zxing zxing)
elvarin_pkg(curl libcurl)

# Optional desktop libraries: the portable core builds without them.
function(elvarin_optional_pkg name module)
  if(NOT TARGET pkg::${name})
    pkg_check_modules(ELVPKG_${name} IMPORTED_TARGET GLOBAL ${module})
    if(ELVPKG_${name}_FOUND)
      add_library(pkg::${name} ALIAS PkgConfig::ELVPKG_${name})
    endif()
  endif()
endfunction()
elvarin_optional_pkg(secret libsecret-1)
elvarin_optional_pkg(gtk gtk+-3.0)
elvarin_optional_pkg(webkit webkit2gtk-4.1)
elvarin_optional_pkg(canberra libcanberra)
elvarin_optional_pkg(httplib cpp-httplib)

# elvarin_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Makes target elvarin_<name>; headers are included as "core/<folder>/<file>.h" from the top.
function(elvarin_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(elvarin_${name} STATIC ${A_SOURCES})
  target_include_directories(elvarin_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(elvarin_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  elvarin_batch_later(elvarin_${name})
endfunction()

# elvarin_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT <s>] [EACH_TEST_ALONE])
# One GoogleTest program. Each suite of its tests becomes a CTest case (named after the suite)
# run in a process of its own; each test gets a fresh temporary home and data folder (see
# tests/support/test_main.cc). A program whose tests cannot share a process (a library that
# keeps a connection for the whole process) says EACH_TEST_ALONE: each test becomes a case.
# One process for a suite rather than for each test saves each test the start of a sanitized
# program and the process-wide set-up (a fifth of a second and more).
function(elvarin_test name)
  cmake_parse_arguments(A "EACH_TEST_ALONE" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ELVARIN_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  # Fixtures are found through elvarin::testing::SourceDir(): no path of this clone is compiled
  # into the test objects, so that a compiler cache serves them to a clone in another folder.
  target_link_libraries(${name} PRIVATE ${A_DEPS} elvarin_testmain GTest::gmock)
  target_compile_options(${name} PRIVATE ${ELVARIN_TEST_CODE_OPTIONS})
  elvarin_batch_later(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  if(A_EACH_TEST_ALONE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
    return()
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
    "set(ELVARIN_SUITE_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(ELVARIN_SUITE_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(ELVARIN_SUITE_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(ELVARIN_SUITE_TIMEOUT ${A_TIMEOUT})
set(ELVARIN_SUITE_LABELS [==[${A_LABELS}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/SuiteTests.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# elvarin_batch_later(<target>): batches the target's files (ELVARIN_BATCH) at the end of the
# folder, once every file's own properties are set. (The name is put into the call now: a
# deferred call's arguments are read when it runs.)
function(elvarin_batch_later target)
  if(ELVARIN_BATCH GREATER 1)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL elvarin_batch_sources [[${target}]])")
  endif()
endfunction()

# elvarin_batch_sources(<target>): replaces the target's .cc files from the source tree by batch
# files that include them by their path from the top (the same text in every clone, for the
# compiler cache). A file with compile settings of its own, or one made by the build, is
# compiled alone.
function(elvarin_batch_sources target)
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(batch "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS sources ITEMS "")
    set(alone TRUE)
    if(NOT src STREQUAL "")
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
      get_source_file_property(opts ${src} COMPILE_OPTIONS)
      get_source_file_property(made ${src} GENERATED)
      if(src MATCHES "\\.cc$" AND NOT rel MATCHES "^\\.\\." AND NOT defs AND NOT opts AND NOT made)
        set(alone FALSE)
        string(APPEND batch "#include \"${rel}\"\n")
        math(EXPR count "${count} + 1")
      endif()
    endif()
    if(count GREATER 0 AND (src STREQUAL "" OR count EQUAL ELVARIN_BATCH))
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${index}.cc)
      file(CONFIGURE OUTPUT ${file} CONTENT "// Files compiled together (see ELVARIN_BATCH).\n${batch}" @ONLY)
      list(APPEND kept ${file})
      set(batch "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
    if(alone AND NOT src STREQUAL "")
      list(APPEND kept ${src})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# elvarin_fuzz(<name> SOURCE <file> DEPS ...): a libFuzzer target, built only in the fuzz build.
function(elvarin_fuzz name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS" ${ARGN})
  if(NOT ELVARIN_FUZZ)
    return()
  endif()
  add_executable(fuzz_${name} ${A_SOURCE})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ELVARIN_FUZZ_TARGETS fuzz_${name})
endfunction()

# elvarin_fuzz_coverage(): libFuzzer's coverage instrumentation for what the fuzz targets hold,
# their own files and every library they link, and for nothing else: it makes a file's compile
# slower by about a third, and most of the program (the Core, sync, the window, the tests) is in
# no fuzz target.
function(elvarin_fuzz_coverage)
  get_property(todo GLOBAL PROPERTY ELVARIN_FUZZ_TARGETS)
  set(seen "")
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(real ${t} ALIASED_TARGET)
    if(real)
      set(t ${real})
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(t IN_LIST seen OR imported)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    else()
      target_compile_options(${t} PRIVATE -fsanitize=fuzzer-no-link)
      get_target_property(libs ${t} LINK_LIBRARIES)
    endif()
    if(libs)
      list(APPEND todo ${libs})
    endif()
  endwhile()
endfunction()

# elvarin_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program under bench/.
function(elvarin_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  elvarin_release_targets(bench_${name})
endfunction()

# elvarin_release_targets(<target>...): what the target release_checks builds. The test command's
# optimised build makes only that (the programs, the benchmarks and what the tests labelled "page"
# and "window" run) and runs only those tests; every other test runs in the sanitizer builds.
function(elvarin_release_targets)
  set_property(GLOBAL APPEND PROPERTY ELVARIN_RELEASE_TARGETS ${ARGN})
endfunction()
