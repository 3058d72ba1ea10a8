# Helpers shared by every folder.

# Named objects of this build's tests carry IPC prefixes that begin with "vt" and this tag (from the
# build folder), so that the check after the last test finds what they left, and only that, while
# other builds' tests run on the same machine. Every test starts with the prefix "vt<tag>_ctest_";
# testsupport::uniqueIpcPrefix() gives each its own below "vt<tag>_".
string(MD5 _velmorin_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_velmorin_build_hash}" 0 6 VELMORIN_TEST_TAG)
set(VELMORIN_TEST_IPC_PREFIX "vt${VELMORIN_TEST_TAG}_")
# Required by every test: its cleanup is the check that nothing named remains (testsupport).
set(VELMORIN_TEST_FIXTURE velmorin_named_objects)

# velmorin_test(<name> SOURCES <src...> LIBS <lib...>)
# A GoogleTest program registered test by test. Tests find the build's modules through VELMORIN_BIN_DIR
# and the source tree through VELMORIN_SOURCE_DIR (both compile definitions).
function(velmorin_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELMORIN_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VELMORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELMORIN_TEST_IPC_PREFIX="${VELMORIN_TEST_IPC_PREFIX}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    FIXTURES_REQUIRED ${VELMORIN_TEST_FIXTURE}
    ENVIRONMENT "VELMORIN_IPC_PREFIX=${VELMORIN_TEST_IPC_PREFIX}ctest_")
endfunction()

# velmorin_checked_tests(<test>...): tests added with add_test, under the same named-object check
# and default prefix as velmorin_test's.
function(velmorin_checked_tests)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED ${VELMORIN_TEST_FIXTURE}
    ENVIRONMENT "VELMORIN_IPC_PREFIX=${VELMORIN_TEST_IPC_PREFIX}ctest_")
endfunction()

# velmorin_fuzzer(<name> SOURCES <src...> LIBS <lib...>)
# A libFuzzer harness; built only in the sanitizer build with clang (scripts/test.sh --asan runs it).
function(velmorin_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VELMORIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# A shared library named as on the target system: "<name>.so", no "lib" prefix.
function(velmorin_module name)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# The shared runtime of the build's sanitizer, for hosts that are not built with it (pkcs11-tool) to load
# our sanitized modules; empty in a build without one.
function(velmorin_sanitizer_runtime out)
  set(runtime "")
  if(VELMORIN_SANITIZE OR VELMORIN_TSAN OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    set(from ${CMAKE_CXX_COMPILER})
    if(VELMORIN_TSAN OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
      # Clang's shared ThreadSanitizer runtime cannot be preloaded into a program; GCC's can, and it
      # serves a module that clang instrumented as well.
      find_program(VELMORIN_GCC gcc)
      if(VELMORIN_GCC)
        set(from ${VELMORIN_GCC})
      endif()
      set(name libtsan.so)
    elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      set(name libclang_rt.asan-x86_64.so)
    else()
      set(name libasan.so)
    endif()
    execute_process(COMMAND ${from} -print-file-name=${name} OUTPUT_VARIABLE runtime
      OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(${out} "${runtime}" PARENT_SCOPE)
endfunction()
