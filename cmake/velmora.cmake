# Helpers shared by every module's CMakeLists.txt.
include(GoogleTest)

# Warnings for everything this project compiles (set for the whole tree, so a
# new target cannot miss them). Warnings are errors unless the preset says
# otherwise (CMAKE_COMPILE_WARNING_AS_ERROR, see the fuzz preset).
set(VELMORA_WARNINGS
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wsuggest-override -Wimplicit-fallthrough
    -Wformat=2 -Wundef -Wcast-qual -Wextra-semi -Wredundant-decls -Wno-missing-field-initializers
    "$<$<CXX_COMPILER_ID:GNU>:-Wmissing-declarations;-Wduplicated-cond;-Wduplicated-branches;-Wlogical-op>"
    "$<$<CXX_COMPILER_ID:Clang>:-Wmissing-prototypes;-Winconsistent-missing-override>")
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${VELMORA_WARNINGS}>")
option(CMAKE_COMPILE_WARNING_AS_ERROR "warnings stop the build" ON)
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
  target_link_libraries(velmora_${name} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# velmora_unit_test(<name> SOURCES ... [DEPS ...]): velmora_<name>_test, label "unit".
function(velmora_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(velmora_${name}_test ${T_SOURCES})
  target_link_libraries(velmora_${name}_test PRIVATE velmora_${name} ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(velmora_${name}_test PROPERTIES LABELS unit TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endfunction()

# velmora_integration_test(<name> SOURCES ... [DEPS ...]): label "integration".
# These start real restic, storage, database and API servers on loopback.
function(velmora_integration_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(velmora_${name}_itest ${T_SOURCES})
  target_link_libraries(velmora_${name}_itest PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(velmora_${name}_itest PRIVATE AGENT_BIN="$<TARGET_FILE:agent>")
  add_dependencies(velmora_${name}_itest agent)
  gtest_discover_tests(velmora_${name}_itest PROPERTIES LABELS integration TIMEOUT 600 DISCOVERY_TIMEOUT 60)
endfunction()
