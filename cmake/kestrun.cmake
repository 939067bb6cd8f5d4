# Shared build settings and the kr_module helper every subsystem folder uses.

# A dropped Result or Error is a failure nobody looks at: make it a build error.
add_compile_options(-Wall -Wextra -Werror=unused-result)
# Every symbol bound at start: a child starts as a clone sharing the engine's memory, and a
# lazily bound execve would run the dynamic linker inside it.
add_link_options(-Wl,-z,now)
# Asio's handler memory comes from operator new, like the engine's own, so that the first
# allocation that finds no memory spends the memory reserve instead of failing (its default,
# aligned_alloc, never reaches the new handler).
add_compile_definitions(BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC BOOST_ASIO_DISABLE_BOOST_ALIGN)

# The Test build type (scripts/test.sh): -Og and line tables only (test programs -O0, below). With the sanitizers it
# compiles in about 40% of the CPU time of -O2 -g, stack traces keep file and line, and the
# tests run about as fast. No NDEBUG: the tests and fuzz targets are where an assert (ours or a
# library's, such as nlohmann::json's) must fire.
set(CMAKE_CXX_FLAGS_TEST "-Og -g1")
set(CMAKE_C_FLAGS_TEST "-Og -g1")
# Test programs compile at -O0: a third less compile time than -Og, and their own code is
# a small part of what the tests run (the libraries under test keep -Og).
set(kr_test_compile_options $<$<CONFIG:Test>:-O0>)
# The sanitized test programs are large; lld links them in about half the time of ld.bfd.
find_program(KR_LLD ld.lld)
if(CMAKE_BUILD_TYPE STREQUAL "Test" AND KR_LLD AND NOT KR_FUZZ)
  add_link_options(-fuse-ld=lld)
endif()

if(KR_SANITIZE)
  # Without the vptr check: on a cache miss it probes memory through a pipe of its own, so in
  # a process out of descriptors, a state the tests drive on purpose, it reports every
  # object as having an invalid vptr and ends the process. ASan still sees use after free.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
# CMake 3.30 and newer: Boost's own package file (Debian ships it) instead of FindBoost.
if(POLICY CMP0167)
  cmake_policy(SET CMP0167 NEW)
endif()
find_package(Boost 1.81 REQUIRED)
find_package(PNG REQUIRED)
# RE2's flags in one pkg-config call, kept in the cache: where re2.pc requires abseil's
# dozens of .pc files (Debian 13), each call takes seconds, and pkg_check_modules makes a
# dozen of them.
if(NOT DEFINED CACHE{KR_RE2_FLAGS})
  message(STATUS "Asking pkg-config for RE2 (once; kept in the cache)")
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --cflags --libs re2
                  OUTPUT_VARIABLE kr_re2 RESULT_VARIABLE kr_re2_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT kr_re2_rc EQUAL 0)
    message(FATAL_ERROR "pkg-config finds no re2 (install libre2-dev)")
  endif()
  separate_arguments(kr_re2 UNIX_COMMAND "${kr_re2}")
  set(KR_RE2_FLAGS "${kr_re2}" CACHE INTERNAL "pkg-config --cflags --libs re2")
endif()
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
foreach(flag IN LISTS KR_RE2_FLAGS)
  if(flag MATCHES "^-I(.+)")
    target_include_directories(PkgConfig::RE2 INTERFACE "${CMAKE_MATCH_1}")
  elseif(flag MATCHES "^-D(.+)")
    target_compile_definitions(PkgConfig::RE2 INTERFACE "${CMAKE_MATCH_1}")
  elseif(flag MATCHES "^-L(.+)")
    target_link_directories(PkgConfig::RE2 INTERFACE "${CMAKE_MATCH_1}")
  elseif(flag MATCHES "^-(l|Wl,)")
    target_link_libraries(PkgConfig::RE2 INTERFACE "${flag}")
  elseif(flag STREQUAL "-pthread")
    target_compile_options(PkgConfig::RE2 INTERFACE -pthread)
    target_link_options(PkgConfig::RE2 INTERFACE -pthread)
  else()
    target_compile_options(PkgConfig::RE2 INTERFACE "${flag}")
  endif()
endforeach()
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
if(KR_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KR_BENCH)
  find_package(benchmark REQUIRED)
endif()

# ctest starts tests in order of COST. The programs whose cases run whole seasons go first,
# so that on a small machine the longest cases never queue behind hundreds of short ones.
# Their seasons took up to eight minutes on two loaded cores, so they get twenty before
# ctest ends them; their own waits (at most ten minutes) fail first, with their logs.
set(kr_test_cost_pipeline 100)
set(kr_test_cost_api 50)
set(kr_test_timeout_pipeline 1200)

# kr_module(<name> [DEPS libs...] [TEST_DEPS libs...])
# Builds every non-test .cpp of the calling folder into the static library kr_<name>
# and every *_test.cpp into the test program <name>_test, registered with CTest.
# Both compile in unity batches, eight library files or sixteen test files to a batch: the
# files share most of their headers and templates, and a batch parses and instantiates them
# once. On a two-core machine this takes about two fifths off the build of scripts/test.sh.
# Names private to a file must therefore not clash with those of another file of the folder.
function(kr_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${srcs})
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(srcs)
    add_library(kr_${name} STATIC ${srcs})
    set_target_properties(kr_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_include_directories(kr_${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine/internal)
    target_link_libraries(kr_${name} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(kr_${name} INTERFACE)
    target_include_directories(kr_${name} INTERFACE ${PROJECT_SOURCE_DIR}/engine/internal)
    target_link_libraries(kr_${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  if(KR_TESTS AND tests)
    add_executable(${name}_test ${tests})
    set_target_properties(${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    target_compile_options(${name}_test PRIVATE ${kr_test_compile_options})
    target_link_libraries(${name}_test PRIVATE kr_${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    set(props COST 0)
    if(DEFINED kr_test_cost_${name})
      set(props COST ${kr_test_cost_${name}})
    endif()
    if(DEFINED kr_test_timeout_${name})
      list(APPEND props TIMEOUT ${kr_test_timeout_${name}})
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KR_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${props})
  endif()
endfunction()

# Coverage-guided fuzz targets (fuzz/, scripts/fuzz.sh): clang with libFuzzer. libstdc++'s
# <expected> asks for the C++20 concepts level, which clang 15 to 18 implement as far as it
# needs but still report as an older value.
if(KR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KR_FUZZ needs clang (scripts/fuzz.sh picks the clang that setup installed)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  endif()
endif()
