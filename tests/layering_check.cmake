cmake_minimum_required(VERSION 3.25)
# Fails when a source file includes a module above its own layer, or when OS or library headers
# appear outside the one place that may use them. Run by ctest: cmake -DSOURCE_DIR=... -P this file.
set(allowed_core "")
set(allowed_platform "core")
set(allowed_logging "core;platform")
set(allowed_config "core;platform;logging")
set(allowed_net "core;platform")
set(allowed_tally "core;platform;logging;config;net")
set(allowed_api "core;platform;logging;config;net")
# The sync endpoints live beside the API client but carry Tally's records: a layer of their own.
set(allowed_api_endpoints "core;platform;logging;config;net;tally;api")
set(file_layers "^api/endpoints\\.[a-z]+$|api_endpoints")
set(allowed_records "core")
set(allowed_ipc "core;platform;logging;config;net;records")
set(allowed_launcher "core;platform;logging")
set(allowed_sync "core;platform;logging;config;net;tally;api;api_endpoints;records")
set(allowed_update "core;platform;logging;config;net;api")
set(allowed_manual "core;platform;logging;config")
set(allowed_support "core;platform;logging;config")
set(allowed_ipc_server "core;platform;logging;config;net;records;ipc")
set(allowed_desktop "core;platform")
set(allowed_app "core;platform;logging;config;net;api;records;ipc;desktop")
set(allowed_service "core;platform;logging;config;net;tally;api;api_endpoints;records;ipc;launcher;sync;ipc_server;update")

# The programs (apps/NAME/): what each may build on. The desktop app talks to the service, never to
# Tally or the engine.
set(allowed_program_app "core;platform;logging;config;net;api;records;ipc;desktop;app;launcher")
set(allowed_program_service "core;platform;logging;config;net;tally;api;api_endpoints;records;ipc;launcher;sync;ipc_server;update;manual;support;service")
set(allowed_program_updater "core;platform;logging;config;net;api;update;manual;service")
# brenvault-cli ships with the service and keeps to the same seam; the other tools (simulators, the
# demo, signing, screenshots) are for development and may use the system directly, but not the
# product's platform backends.
set(allowed_program_cli "core;platform;logging;config;net;tally;api;api_endpoints;records;ipc;sync;update;manual;support;launcher")

# The C++ standard library (and its C headers): the only angle headers allowed outside an <os> folder
# besides the libraries below, so a platform header the list of OS headers misses is refused too.
set(standard_headers "algorithm|any|array|atomic|bit|bitset|cassert|cctype|cerrno|cfloat|charconv|chrono|cinttypes|climits|clocale|cmath|compare|concepts|condition_variable|csetjmp|csignal|cstdarg|cstddef|cstdint|cstdio|cstdlib|cstring|ctime|cwchar|cwctype|deque|exception|execution|filesystem|format|forward_list|fstream|functional|future|initializer_list|iomanip|ios|iosfwd|iostream|istream|iterator|latch|limits|list|locale|map|memory|memory_resource|mutex|new|numbers|numeric|optional|ostream|queue|random|ranges|ratio|regex|scoped_allocator|semaphore|set|shared_mutex|source_location|span|sstream|stack|stdexcept|stop_token|streambuf|string|string_view|system_error|thread|tuple|type_traits|typeindex|typeinfo|unordered_map|unordered_set|utility|valarray|variant|vector|version")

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
    "nlohmann/|."
    "httplib\\.h|^$" "sqlite3\\.h|^$" "X11/|^$" "gtest/|^$" "gmock/|^$")

# A quoted include's path under src/: as written, or resolved from the including file's folder when it
# climbs ("../service/x.h").
function(resolve_quoted source written out)
  get_filename_component(folder "${source}" DIRECTORY)
  if(NOT written MATCHES "/" AND NOT folder STREQUAL "")
    # A sibling ("server.h"): the file beside the including one.
    set(${out} "${folder}/${written}" PARENT_SCOPE)
  elseif(written MATCHES "^\\.\\.?/")
    get_filename_component(folder "${source}" DIRECTORY)
    get_filename_component(resolved "/src/${folder}/${written}" ABSOLUTE BASE_DIR "/")
    string(REGEX REPLACE "^/src/" "" resolved "${resolved}")
    set(${out} "${resolved}" PARENT_SCOPE)
  else()
    set(${out} "${written}" PARENT_SCOPE)
  endif()
endfunction()

# The layer a file under src/ belongs to: its folder's, unless a file_layers entry names another.
function(layer_of source out)
  string(REGEX MATCH "^[^/]+" module "${source}")
  foreach(entry IN LISTS file_layers)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 pattern)
    list(GET parts 1 layer)
    if(source MATCHES "${pattern}")
      set(module "${layer}")
    endif()
  endforeach()
  set(${out} "${module}" PARENT_SCOPE)
endfunction()

# Appends to `failures` what is wrong with the includes of one file. `shown_as` names it in messages,
# `source` is its path as the layer rules read it (under src/, or as a program: "apps/NAME/..."),
# `allowed` the layers it may use, `os_folder` whether it sits in an <os> folder.
function(check_includes file shown_as source module allowed os_folder)
  set(found "")
  # Any spacing the preprocessor takes: "#include", "#  include", "  # include"; Objective-C's #import.
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*(include|import)")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*(include|import)[ \t]*" "#include " shown "${line}")
    if(shown MATCHES "^#include \"([^\"]+)\"")
      # A library header reached by a quoted include is still that library's.
      set(header "${CMAKE_MATCH_1}")
      resolve_quoted("${source}" "${header}" path)
      if(path MATCHES "^([a-z_]+)/")
        layer_of("${path}" target)
        if(NOT target STREQUAL module AND NOT target IN_LIST allowed)
          list(APPEND found "${shown_as}: ${shown} points up (${module} may use: ${allowed})")
        endif()
      endif()
      set(angle FALSE)
    elseif(shown MATCHES "^#include <(.*)>")
      set(header "${CMAKE_MATCH_1}")
      set(angle TRUE)
      if(header MATCHES "^(${os_headers})" AND NOT os_folder)
        list(APPEND found "${shown_as}: ${shown} is an OS header outside a layer's <os> folder")
      endif()
    else()
      list(APPEND found "${shown_as}: ${shown} is not a form this check reads")
      continue()
    endif()
    set(known_library FALSE)
    foreach(home IN LISTS library_homes)
      string(REPLACE "|^" ";^" parts "${home}")
      string(REPLACE "|." ";." parts "${parts}")
      list(GET parts 0 pattern)
      list(GET parts 1 owners)
      if(header MATCHES "^${pattern}")
        set(known_library TRUE)
        if(NOT source MATCHES "${owners}")
          if(owners STREQUAL "^$")
            list(APPEND found "${shown_as}: ${shown} is for the simulators and tests, not the product")
          else()
            list(APPEND found "${shown_as}: ${shown} belongs in ${owners}")
          endif()
        endif()
      endif()
    endforeach()
    # Outside an <os> folder only the standard library and the libraries above: a platform header
    # the OS list does not know is refused all the same.
    if(angle AND NOT os_folder AND NOT known_library AND NOT header MATCHES "^(${standard_headers})$"
       AND NOT header MATCHES "^(${os_headers})")
      list(APPEND found "${shown_as}: ${shown} is neither the standard library nor a library this check knows")
    endif()
  endforeach()
  set(failures "${failures};${found}" PARENT_SCOPE)
endfunction()

set(failures "")
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp
     ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.cc ${SOURCE_DIR}/src/*.inc ${SOURCE_DIR}/src/*.mm
     ${SOURCE_DIR}/src/*.m)
foreach(source IN LISTS sources)
  layer_of("${source}" module)
  set(os_folder FALSE)
  if(source MATCHES "^[a-z_]+/(linux|windows|posix|macos)/")
    set(os_folder TRUE)
  endif()
  check_includes(${SOURCE_DIR}/src/${source} "${source}" "${source}" "${module}" "${allowed_${module}}" ${os_folder})
endforeach()
# The programs build on the layers; their own code stays free of OS headers.
file(GLOB_RECURSE programs RELATIVE ${SOURCE_DIR}/apps ${SOURCE_DIR}/apps/*.h ${SOURCE_DIR}/apps/*.cpp
     ${SOURCE_DIR}/apps/*.mm ${SOURCE_DIR}/apps/*.m)
foreach(program_file IN LISTS programs)
  string(REGEX MATCH "^[^/]+" program "${program_file}")
  set(os_folder FALSE)
  if(program_file MATCHES "^[a-z_]+/(linux|windows|posix|macos)/")
    set(os_folder TRUE)
  endif()
  check_includes(${SOURCE_DIR}/apps/${program_file} "apps/${program_file}" "program_${program}/${program_file}"
                 "program_${program}" "${allowed_program_${program}}" ${os_folder})
endforeach()
file(GLOB_RECURSE cli_files RELATIVE ${SOURCE_DIR}/tools/cli ${SOURCE_DIR}/tools/cli/*.h ${SOURCE_DIR}/tools/cli/*.cpp)
foreach(cli_file IN LISTS cli_files)
  check_includes(${SOURCE_DIR}/tools/cli/${cli_file} "tools/cli/${cli_file}" "program_cli/${cli_file}" "program_cli"
                 "${allowed_program_cli}" FALSE)
endforeach()
file(GLOB_RECURSE tool_files RELATIVE ${SOURCE_DIR}/tools ${SOURCE_DIR}/tools/*.h ${SOURCE_DIR}/tools/*.cpp)
foreach(tool_file IN LISTS tool_files)
  if(tool_file MATCHES "^cli/")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/tools/${tool_file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/(linux|windows|posix|macos)/")
  foreach(line IN LISTS lines)
    list(APPEND failures "tools/${tool_file}: ${line} reaches into a platform backend")
  endforeach()
endforeach()
list(REMOVE_ITEM failures "")
list(APPEND sources ${programs} ${tool_files})

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "Layering violations:\n${text}")
endif()
list(LENGTH sources checked)
message(STATUS "Layering holds over ${checked} source files")
