# GoogleTest: Debian's prebuilt libraries on the build host, or the sources Debian ships in
# /usr/src/googletest for a cross build.
include(GoogleTest)
if(TM_GTEST_FROM_SOURCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own build defines the GTest:: aliases.
else()
  find_package(GTest REQUIRED)
endif()
find_package(Threads REQUIRED)
