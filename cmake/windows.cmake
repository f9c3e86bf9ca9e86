# Dependencies of the Windows cross build, under the names the Linux build
# uses. VELMORA_WINDOWS_DIRS lists the folders that build for Windows.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
# Windows 10's declarations (what is called must still exist on the oldest
# Windows the agent supports); windows.h without winsock.h, which would clash
# with winsock2.h, and without min and max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

# The target libraries scripts/winlibs builds from Debian's sources (static
# OpenSSL, RE2 and cctz; libpq.dll and libmariadb.dll), one prefix per
# architecture shared by every clone on the machine.
# (The environment's VELMORA_WINLIBS, which scripts/winlibs reads too, moves them.)
set(velmora_winlibs_root /var/cache/velmora-build/winlibs)
if(DEFINED ENV{VELMORA_WINLIBS})
  set(velmora_winlibs_root $ENV{VELMORA_WINLIBS})
endif()
set(VELMORA_WINLIBS ${velmora_winlibs_root}/${VELMORA_WINDOWS_ARCH} CACHE PATH
    "the target libraries (scripts/install-deps --windows builds them)")
foreach(stamp openssl re2 cctz libpq libmariadb)
  if(NOT EXISTS ${VELMORA_WINLIBS}/stamps/${stamp})
    message(FATAL_ERROR "${stamp} for ${VELMORA_WINDOWS_ARCH} is not built in ${VELMORA_WINLIBS}: "
                        "run scripts/install-deps --windows (or --windows-x64)")
  endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${VELMORA_WINLIBS})

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${VELMORA_WINLIBS})
find_package(OpenSSL 3.0 REQUIRED)
# What the static libraries call in the system.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             crypt32 bcrypt ws2_32 mswsock advapi32 user32 gdi32)
find_package(re2 REQUIRED CONFIG)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)
find_package(cctz REQUIRED CONFIG)

# The database clients, loaded at run time beside agent.exe: their headers
# (as the Linux build's pkg-config variables name them) and the DLLs.
set(MARIADB_INCLUDE_DIRS ${VELMORA_WINLIBS}/include/mariadb)
set(LIBPQ_INCLUDE_DIRS ${VELMORA_WINLIBS}/include/libpq)
set(VELMORA_LIBMARIADB_DLL ${VELMORA_WINLIBS}/bin/libmariadb.dll)
set(VELMORA_LIBPQ_DLL ${VELMORA_WINLIBS}/bin/libpq.dll)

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
set(VELMORA_WINDOWS_LIBS advapi32 bcrypt ntdll ws2_32 crypt32)

set(VELMORA_WINDOWS_DIRS src/base src/fsperm src/state src/logfile src/osversion src/servicemgr src/runas src/diskspace
    src/restrict src/api src/browse src/selection src/credentials src/restic src/uploadlimit src/dbtools src/dbdump
    src/uninstall src/update src/agent cmd/agent packaging/windows tests/support tests/lab tests/integration/windows
    bench/browse)
