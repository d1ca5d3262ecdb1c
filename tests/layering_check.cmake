cmake_minimum_required(VERSION 3.25)
# Fails when a source file includes a module above its own layer, or when OS or library headers
# appear outside the one place that may use them. Run by ctest: cmake -DSOURCE_DIR=... -P this file.
set(allowed_core "")
set(allowed_platform "core")
set(allowed_logging "core;platform")
set(allowed_config "core;platform;logging")
set(allowed_net "core;platform")
set(allowed_tally "core;platform;logging;config;net")
set(allowed_api "core;platform;logging;config;net;tally")
set(allowed_records "core")
set(allowed_ipc "core;platform;logging;config;net;records")
set(allowed_launcher "core;platform;logging")
set(allowed_sync "core;platform;logging;config;net;tally;api;records")
set(allowed_update "core;platform;logging;config;net;tally;api")
set(allowed_manual "core;platform;logging;config")
set(allowed_support "core;platform;logging;config")
set(allowed_ipc_server "core;platform;logging;config;net;records;ipc")
set(allowed_desktop "core;platform")
set(allowed_app "core;platform;logging;config;net;tally;api;records;ipc;desktop")
set(allowed_service "core;platform;logging;config;net;tally;api;records;ipc;launcher;sync;ipc_server;update")

# System headers that belong to one place only: the OS in a layer's own <os> folder (platform/linux,
# net/windows, desktop/linux, ...).
set(os_headers "unistd\\.h|fcntl\\.h|sys/|dirent\\.h|pwd\\.h|grp\\.h|signal\\.h|poll\\.h|dlfcn\\.h|netinet/|arpa/|windows\\.h|winsock|ws2tcpip|wincrypt|dpapi|wtsapi|userenv|tlhelp32|shellapi|shlobj|knownfolders|aclapi|sddl|winsvc")
# Each library's home, as "header pattern|folders that may include it" (a regular expression over the
# path under src/). The HTTP-server library serves the simulators and tests only: the control channel
# has its own reader.
set(library_homes
    "openssl/|^(core|platform)/linux/"
    "bcrypt\\.h|^(core|platform)/windows/"
    "winhttp\\.h|^net/windows/"
    "curl/|^net/linux/"
    "systemd/|^platform/linux/"
    "gtk/|^desktop/linux/" "gdk/|^desktop/linux/" "glib|^desktop/linux/" "gio/|^desktop/linux/"
    "webkit2/|^desktop/linux/" "jsc/|^desktop/linux/" "libayatana-appindicator/|^desktop/linux/"
    "WebView2|^desktop/windows/"
    "libxml/|^tally/"
    "zlib\\.h|^support/"
    "httplib\\.h|^$")

# A quoted include's path under src/: as written, or resolved from the including file's folder when it
# climbs ("../service/x.h").
function(resolve_quoted source written out)
  if(written MATCHES "^\\.\\.?/")
    get_filename_component(folder "${source}" DIRECTORY)
    get_filename_component(resolved "/src/${folder}/${written}" ABSOLUTE BASE_DIR "/")
    string(REGEX REPLACE "^/src/" "" resolved "${resolved}")
    set(${out} "${resolved}" PARENT_SCOPE)
  else()
    set(${out} "${written}" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp
     ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.cc ${SOURCE_DIR}/src/*.inc)
set(failures "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" module "${source}")
  # Any spacing the preprocessor takes: "#include", "#  include", "  # include".
  file(STRINGS ${SOURCE_DIR}/src/${source} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*" "#include " shown "${line}")
    if(shown MATCHES "^#include \"([^\"]+)\"")
      # A library header reached by a quoted include is still that library's.
      set(header "${CMAKE_MATCH_1}")
      resolve_quoted("${source}" "${header}" path)
      if(path MATCHES "^([a-z_]+)/")
        set(target "${CMAKE_MATCH_1}")
        if(NOT target STREQUAL module AND NOT target IN_LIST allowed_${module})
          list(APPEND failures "${source}: ${shown} points up (${module} may use: ${allowed_${module}})")
        endif()
      endif()
    elseif(shown MATCHES "^#include <(.*)>")
      set(header "${CMAKE_MATCH_1}")
      if(header MATCHES "^(${os_headers})" AND NOT source MATCHES "^[a-z_]+/(linux|windows)/")
        list(APPEND failures "${source}: ${shown} is an OS header outside a layer's <os> folder")
      endif()
    else()
      list(APPEND failures "${source}: ${shown} is not a form this check reads")
      continue()
    endif()
    foreach(home IN LISTS library_homes)
      string(REPLACE "|^" ";^" parts "${home}")
      list(GET parts 0 pattern)
      list(GET parts 1 owners)
      if(header MATCHES "^${pattern}" AND NOT source MATCHES "${owners}")
        if(owners STREQUAL "^$")
          list(APPEND failures "${source}: ${shown} is for the simulators and tests, not src/")
        else()
          list(APPEND failures "${source}: ${shown} belongs in ${owners}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "Layering violations:\n${text}")
endif()
list(LENGTH sources checked)
message(STATUS "Layering holds over ${checked} source files")
