# Dependencies of the Windows cross build. Modules that need libraries not
# built for the target yet (HTTP, TLS, RE2, cctz, database clients) are left
# out; VELMORA_WINDOWS_DIRS lists the folders that build.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Header-only libraries, taken from the build machine as they are.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
add_library(Boost::boost INTERFACE IMPORTED)
# Only these folders of /usr/include: the rest is the build machine's.
set(velmora_host_headers ${CMAKE_BINARY_DIR}/hostheaders)
file(MAKE_DIRECTORY ${velmora_host_headers})
file(CREATE_LINK /usr/include/boost ${velmora_host_headers}/boost SYMBOLIC)
file(CREATE_LINK /usr/include/nlohmann ${velmora_host_headers}/nlohmann SYMBOLIC)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${velmora_host_headers})
target_include_directories(Boost::boost SYSTEM INTERFACE ${velmora_host_headers})

# GoogleTest for the target, from the sources Debian ships.
set(VELMORA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VELMORA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  set_target_properties(${lib} PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  target_compile_options(${lib} PRIVATE -w)
  if(NOT TARGET GTest::${lib})  # newer GoogleTest makes these itself
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# Windows libraries the platform layer calls.
set(VELMORA_WINDOWS_LIBS advapi32 bcrypt ntdll)

set(VELMORA_WINDOWS_DIRS src/base src/fsperm src/state src/logfile src/osversion src/runas src/diskspace
    src/restrict cmd/agent tests/support)
