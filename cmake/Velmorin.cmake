# Helpers shared by every folder.

# velmorin_test(<name> SOURCES <src...> LIBS <lib...>)
# A GoogleTest program registered test by test. Tests find the build's modules through VELMORIN_BIN_DIR
# and the source tree through VELMORIN_SOURCE_DIR (both compile definitions).
function(velmorin_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELMORIN_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    VELMORIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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
