# Helpers shared by every module's CMakeLists.txt.
include(GoogleTest)

set(VELMORA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELMORA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# velmora_module(<name> SOURCES ... [DEPS ...])
# A static library velmora_<name>, included as "<name>/header.h".
function(velmora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(velmora_${name} STATIC ${M_SOURCES})
  target_include_directories(velmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(velmora_${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_${name} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# velmora_unit_test(<name> SOURCES ... [DEPS ...]): velmora_<name>_test, label "unit",
# with the test-support library (tests/support).
function(velmora_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(velmora_${name}_test ${T_SOURCES})
  target_compile_options(velmora_${name}_test PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_${name}_test PRIVATE velmora_${name} ${T_DEPS} velmora_testsupport GTest::gmock
                                                     GTest::gtest_main)
  gtest_discover_tests(velmora_${name}_test PROPERTIES LABELS unit TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endfunction()

# velmora_integration_test(<name> SOURCES ... [DEPS ...]): velmora_<name>_itest, label
# "integration", with the test-support library. These start real restic, storage,
# database and API servers on loopback. Their files are named *_itest.cpp (unit
# tests' *_test.cpp).
function(velmora_integration_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(velmora_${name}_itest ${T_SOURCES})
  target_compile_options(velmora_${name}_itest PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(velmora_${name}_itest PRIVATE ${T_DEPS} velmora_testsupport GTest::gmock GTest::gtest_main)
  target_compile_definitions(velmora_${name}_itest PRIVATE AGENT_BIN="$<TARGET_FILE:agent>")
  add_dependencies(velmora_${name}_itest agent)
  gtest_discover_tests(velmora_${name}_itest PROPERTIES LABELS integration TIMEOUT 600 DISCOVERY_TIMEOUT 60)
endfunction()
