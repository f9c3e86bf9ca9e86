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
if(VELMORA_TSAN)
  if(VELMORA_SANITIZE)
    message(FATAL_ERROR "the thread sanitizer cannot be combined with the address sanitizer")
  endif()
  # Asio's handler fences are backed by its scheduler's mutex, which the
  # sanitizer does see; gcc only warns that it cannot model the fences. At
  # -O1 gcc 12 also takes copies of optional and expected values for
  # uninitialized reads; the default build keeps that warning.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer
                      "$<$<CXX_COMPILER_ID:GNU>:-Wno-tsan;-Wno-maybe-uninitialized>")
  add_link_options(-fsanitize=thread)
endif()
if(VELMORA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Header privacy. A module's folder holds its public headers and its internal
# ones side by side; what a target may include is decided by include roots in
# the build folder, never by ${CMAKE_SOURCE_DIR}/src:
#   include/<module>/<prefix>/<header>  links to the public headers only, the
#                                       module's PUBLIC include root;
#   private/<module>/<prefix>           a link to the whole folder, for the
#                                       module's own sources and its unit test.
# A target therefore reaches the public headers of the modules it links and
# nothing else, and the spelling of an include is the same everywhere.

# velmora_source_root(<target> <prefix> [<dir>])
# Lets <target> include the files of <dir> (default: the current source folder)
# as "<prefix>/<file>", privately.
function(velmora_source_root target prefix)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 2)
    set(dir ${ARGV2})
  endif()
  set(root ${CMAKE_BINARY_DIR}/private/${target})
  get_filename_component(parent ${root}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(REMOVE ${root}/${prefix})
  file(CREATE_LINK ${dir} ${root}/${prefix} SYMBOLIC)
  target_include_directories(${target} BEFORE PRIVATE ${root})
endfunction()

# velmora_module(<name> SOURCES ... [HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...] [PREFIX <prefix>])
# A static library velmora_<name> from the files of the current folder.
#   HEADERS       its public headers, included by consumers as "<prefix>/<header>"
#                 (prefix: <name> unless given); every other header of the
#                 folder is internal to the module and its unit test.
#   DEPS          what its public headers include (linked PUBLIC).
#   PRIVATE_DEPS  what only its sources and internal headers include.
function(velmora_module name)
  cmake_parse_arguments(M "" "PREFIX" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_module(${name}): unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT M_PREFIX)
    set(M_PREFIX ${name})
  endif()
  set(target velmora_${name})
  add_library(${target} STATIC ${M_SOURCES} ${M_HEADERS})

  # Rebuilt at every configure, so a header taken off the list stops being reachable.
  set(public ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${public})
  file(MAKE_DIRECTORY ${public}/${M_PREFIX})
  foreach(header ${M_HEADERS})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "velmora_module(${name}): no header ${header}")
    endif()
    get_filename_component(parent ${public}/${M_PREFIX}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${public}/${M_PREFIX}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${public})
  velmora_source_root(${target} ${M_PREFIX})

  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  set_target_properties(${target} PROPERTIES VELMORA_PREFIX ${M_PREFIX}
                                             VELMORA_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
                                             VELMORA_PRIVATE_DEPS "${M_PRIVATE_DEPS}")
endfunction()

# velmora_use_internals(<target> <module>)
# Gives <target> the internal headers of <module> (and what they include).
# For the module's unit test; a fuzz target, benchmark or integration test
# that exercises a module's internals says so where it calls this.
function(velmora_use_internals target module)
  get_target_property(prefix velmora_${module} VELMORA_PREFIX)
  get_target_property(dir velmora_${module} VELMORA_SOURCE_DIR)
  get_target_property(deps velmora_${module} VELMORA_PRIVATE_DEPS)
  velmora_source_root(${target} ${prefix} ${dir})
  target_link_libraries(${target} PRIVATE velmora_${module} ${deps})
endfunction()

# velmora_unit_test(<name> SOURCES ... [DEPS ...] [UNITY_OFF]): velmora_<name>_test, label "unit",
# with the test-support library (tests/support). It reaches the module's
# internal headers; DEPS is what else it includes.
function(velmora_unit_test name)
  cmake_parse_arguments(T "UNITY_OFF" "" "SOURCES;DEPS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_unit_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(velmora_${name}_test ${T_SOURCES})
  # The test files' own bodies are most of the build's time (GoogleTest's
  # templates, instantiated anew in every file): in batches they cost about a
  # third. T_UNITY_OFF for the suites whose files share helper names.
  if(NOT WIN32 AND NOT T_UNITY_OFF)
    set_target_properties(velmora_${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  velmora_use_internals(velmora_${name}_test ${name})
  target_link_libraries(velmora_${name}_test PRIVATE ${T_DEPS} velmora_testsupport GTest::gmock GTest::gtest_main)
  # A cross build lists its tests when they run (under the emulator), not when it links.
  set(mode)
  if(CMAKE_CROSSCOMPILING)
    set(mode DISCOVERY_MODE PRE_TEST)
  endif()
  gtest_discover_tests(velmora_${name}_test ${mode} PROPERTIES LABELS unit TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endfunction()

# velmora_integration_test(<name> SOURCES ... [DEPS ...]): velmora_<name>_itest,
# label "integration", with the test-support library. These start real restic,
# storage, database and API servers on loopback. Their files are named
# *_itest.cpp (unit tests' *_test.cpp) and included as
# "tests/integration/<name>/<file>".
function(velmora_integration_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_integration_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(velmora_${name}_itest ${T_SOURCES})
  velmora_source_root(velmora_${name}_itest tests/integration/${name})
  target_link_libraries(velmora_${name}_itest PRIVATE ${T_DEPS} velmora_testsupport GTest::gmock GTest::gtest_main)
  target_compile_definitions(velmora_${name}_itest PRIVATE AGENT_BIN="$<TARGET_FILE:agent>")
  add_dependencies(velmora_${name}_itest agent)
  gtest_discover_tests(velmora_${name}_itest PROPERTIES LABELS integration TIMEOUT 600 DISCOVERY_TIMEOUT 60)
endfunction()
