# The libraries of the core for a mingw-w64 build. Debian has no Windows builds of them, so:
# Boost's headers as the host has them installed (Asio and Beast are header-only), Boost.JSON
# and Boost.URL compiled here from their one-file sources, GoogleTest from Debian's sources, and
# libcurl (Schannel for TLS) from the prefix scripts/windows-build.sh installs it into.
set(ZEMTRA_BOOST_INCLUDE /usr/include CACHE PATH "Folder that holds Boost's headers (boost/)")
set(ZEMTRA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source folder")
set(ZEMTRA_CURL_PREFIX "" CACHE PATH "Where libcurl for Windows is installed")

# Only boost/ of the host's include folder: its C library's headers must stay out.
set(boost_shim ${CMAKE_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${boost_shim})
file(CREATE_LINK ${ZEMTRA_BOOST_INCLUDE}/boost ${boost_shim}/boost SYMBOLIC)
if(NOT EXISTS ${boost_shim}/boost/version.hpp)
  message(FATAL_ERROR "no Boost headers in ${ZEMTRA_BOOST_INCLUDE}")
endif()

add_library(Boost::headers INTERFACE IMPORTED)
# Windows 10 and later; the host's Boost is header-only here, with no auto-linking.
target_include_directories(Boost::headers SYSTEM INTERFACE ${boost_shim})
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

foreach(component json url)
  set(source ${CMAKE_BINARY_DIR}/boost-${component}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include <boost/${component}/src.hpp>\n")
  add_library(boost_${component} STATIC ${source})
  target_link_libraries(boost_${component} PUBLIC Boost::headers)
  # Warnings of Boost's own sources are not ours to fix.
  target_compile_options(boost_${component} PRIVATE -w)
  add_library(Boost::${component} ALIAS boost_${component})
endforeach()

# zlib from Debian's mingw-w64 build, its static library: the programs run without its DLL.
set(ZLIB_USE_STATIC_LIBS ON)

# From that prefix alone: the toolchain looks for packages in the target's root only.
find_package(CURL REQUIRED CONFIG PATHS ${ZEMTRA_CURL_PREFIX} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

if(ZEMTRA_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  # It names its targets GTest::gtest, GTest::gtest_main and GTest::gmock, as its package does.
  add_subdirectory(${ZEMTRA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# The C and C++ runtimes linked in: the programs run as they are, under Wine or on Windows,
# with no mingw-w64 DLLs beside them.
add_link_options(-static)
