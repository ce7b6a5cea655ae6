# Shared build helpers: every layer declares its tests, fuzz targets and benchmarks through these,
# so sanitizer, label and run-time settings live in one place.

# Adds every child folder of the current source folder that has a CMakeLists.txt.
function(kuvra_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kuvra_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [ENV ...] [SERIAL])
# One GoogleTest executable; each TEST becomes a ctest case. Label "concurrency" marks the
# suites that scripts/test.sh also runs under ThreadSanitizer. SERIAL runs the cases alone: a
# JACK client starved of CPU by parallel tests misses periods and loses MIDI messages.
function(kuvra_add_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  # ENV takes one NAME=VALUE entry; suites needing more read them from scripts/test.sh.
  if(NOT KUVRA_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kuvra_add_fuzzer(NAME SOURCES ... LIBS ... CORPUS dir [DICT file] [QUIET] [ARGS ...])
# With KUVRA_FUZZ (clang): a libFuzzer binary run for KUVRA_FUZZ_SECONDS as a ctest case.
# Otherwise: the same target as a replay driver over its seed corpus, run as a ctest case,
# so every build proves the seeds still pass. DICT hands libFuzzer the format's words; QUIET
# closes the target's own standard error (diagnostic lines of the code under test), while
# libFuzzer's and the sanitizers' reports still go out. ARGS are more libFuzzer options (e.g.
# -max_len for a target whose inputs must pass 4096 bytes).
set(KUVRA_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs in the fuzz build")
if(KUVRA_FUZZ)
  # Reports must name file and line whoever runs the target: the symbolizer of the compiler
  # in use, compiled into every target's default options.
  string(REGEX MATCH "^[0-9]+" kuvra_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(KUVRA_LLVM_SYMBOLIZER NAMES llvm-symbolizer-${kuvra_clang_major}
    HINTS /usr/lib/llvm-${kuvra_clang_major}/bin NO_CACHE)
  if(NOT KUVRA_LLVM_SYMBOLIZER)
    message(FATAL_ERROR "llvm-symbolizer-${kuvra_clang_major} not found: install llvm-${kuvra_clang_major}")
  endif()
  add_library(kuvra_fuzz_options OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/sanitizer_options.cpp)
  target_compile_definitions(kuvra_fuzz_options PRIVATE
    KUVRA_LLVM_SYMBOLIZER="${KUVRA_LLVM_SYMBOLIZER}")
endif()
function(kuvra_add_fuzzer name)
  cmake_parse_arguments(F "QUIET" "CORPUS;DICT" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT KUVRA_TESTS AND NOT KUVRA_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(KUVRA_FUZZ)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:kuvra_fuzz_options>)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${work})
    set(extra ${F_ARGS})
    if(F_DICT)
      list(APPEND extra -dict=${F_DICT})
    endif()
    if(F_QUIET)
      list(APPEND extra -close_fd_mask=2)
    endif()
    add_test(NAME ${name}
      COMMAND ${name} -max_total_time=${KUVRA_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 ${extra} ${work} ${F_CORPUS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME ${name} COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz-replay)
  endif()
endfunction()

# kuvra_add_benchmark(NAME SOURCES ... LIBS ...): a Google Benchmark program, never run by ctest.
function(kuvra_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KUVRA_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
