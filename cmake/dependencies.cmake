# Every dependency is a Debian 12 package; scripts/setup installs them. The Windows build uses the
# system's own facilities instead (WinHTTP, CNG, DPAPI) and what scripts/build-windows-deps prepares.
find_package(Threads REQUIRED)
add_library(brenvault_httplib INTERFACE)
add_library(brenvault_xml INTERFACE)
add_library(brenvault_crypto INTERFACE)
if(WIN32)
  include(cmake/windows_dependencies.cmake)
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
target_link_libraries(brenvault_xml INTERFACE PkgConfig::LIBXML2)
target_link_libraries(brenvault_crypto INTERFACE OpenSSL::Crypto)
# The HTTP server: Debian's compiled library, or (race-detector build) its single header compiled
# into our code so ThreadSanitizer sees its locks; scripts/fetch-httplib-source provides the header.
set(BRENVAULT_HTTPLIB_HEADER_DIR "" CACHE PATH "Folder holding the single-header httplib.h to build from")
if(BRENVAULT_HTTPLIB_HEADER_DIR)
  target_include_directories(brenvault_httplib SYSTEM BEFORE INTERFACE ${BRENVAULT_HTTPLIB_HEADER_DIR})
  target_link_libraries(brenvault_httplib INTERFACE Threads::Threads)
else()
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(brenvault_httplib INTERFACE PkgConfig::HTTPLIB)
endif()
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The Linux backends of the platform seam: service manager, logind.
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()
if(BRENVAULT_DESKTOP)
  # The desktop app's window (GTK 3 and WebKitGTK 4.1) and its tray icon (StatusNotifierItem).
  pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
endif()
