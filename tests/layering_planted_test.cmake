cmake_minimum_required(VERSION 3.25)
# The layering check must refuse each planted include below, and take the legitimate ones: each case is
# a source tree of one file, checked on its own. Run by ctest: cmake -DCHECK=... -DWORK=... -P this file.
set(cases
    # file | the line planted | a piece of the refusal ("" for a tree the check must take)
    "core/planted.h|#include \"service/brenvault_service.h\"|points up"
    "core/planted.h|#  include \"service/brenvault_service.h\"|points up"
    "core/planted.h|  # include \"service/brenvault_service.h\"|points up"
    "core/planted.h|#include \"../service/brenvault_service.h\"|points up"
    "sync/linux/planted.cpp|#include \"../../ipc_server/server.h\"|points up"
    "sync/planted.cpp|#include <openssl/evp.h>|belongs in ^(core|platform)/linux/"
    "sync/planted.cpp|#include <bcrypt.h>|belongs in ^(core|platform)/windows/"
    "sync/planted.cpp|#include <winhttp.h>|belongs in ^net/windows/"
    "sync/planted.cpp|#include <curl/curl.h>|belongs in ^net/linux/"
    "sync/planted.cpp|#include <systemd/sd-bus.h>|belongs in ^platform/linux/"
    "sync/planted.cpp|#include <gtk/gtk.h>|belongs in ^desktop/linux/"
    "sync/planted.cpp|#include <webkit2/webkit2.h>|belongs in ^desktop/linux/"
    "sync/planted.cpp|#include \"curl/curl.h\"|belongs in ^net/linux/"
    "sync/planted.cpp|# include <windows.h>|OS header outside"
    "net/linux/planted.cpp|#include <openssl/ssl.h>|belongs in ^(core|platform)/linux/"
    "api/planted.cpp|#include <httplib.h>|for the simulators and tests"
    "sync/planted.cpp|#include PLANTED_HEADER|not a form this check reads"
    "core/linux/planted.cpp|#include <openssl/evp.h>|"
    "core/windows/planted.cpp|#include <bcrypt.h>|"
    "sync/linux/planted.cpp|#include \"../date_windows.h\"|"
    # Platform headers no list names: only the standard library and known libraries pass.
    "sync/planted.cpp|#include <windowsx.h>|neither the standard library"
    "sync/planted.cpp|#include <shlwapi.h>|neither the standard library"
    "sync/planted.cpp|#include <unknwn.h>|neither the standard library"
    "sync/planted.cpp|#include <sqlite3.h>|for the simulators and tests"
    "desktop/windows/planted.cpp|#include <unknwn.h>|"
    # Objective-C files are read too, #import and all.
    "desktop/planted.mm|#import <Cocoa/Cocoa.h>|neither the standard library"
    "desktop/macos/planted.mm|#import \"../../sync/sync_service.h\"|points up"
    # A sibling is the including file's own folder's.
    "sync/linux/planted.cpp|#include \"spawn_helper.h\"|"
    "core/planted.h|#include \"json_read.h\"|"
    # The API client knows nothing of Tally; the sync endpoints beside it do.
    "api/planted.cpp|#include \"tally/records.h\"|points up"
    "api/endpoints.cpp|#include \"tally/records.h\"|"
    "app/planted.cpp|#include \"api/endpoints.h\"|points up"
    # The programs and the console tool keep to the seam; the other tools stay off the backends.
    "apps/app/planted.cpp|#include \"tally/client.h\"|points up"
    "apps/service/planted.cpp|#include <windows.h>|OS header outside"
    "tools/cli/planted.cpp|#include <unistd.h>|OS header outside"
    "tools/tally-sim/planted.cpp|#include \"platform/linux/spawn.h\"|reaches into a platform backend"
    "tools/tally-sim/planted.cpp|#include <unistd.h>|")
set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  # A refusal text may hold "|" itself: everything after the second field.
  list(SUBLIST parts 2 -1 rest)
  list(JOIN rest "|" expected)
  math(EXPR index "${index} + 1")
  set(tree "${WORK}/case-${index}")
  file(REMOVE_RECURSE "${tree}")
  # The programs and tools sit beside src/.
  if(file MATCHES "^(apps|tools)/")
    file(WRITE "${tree}/${file}" "${line}\n")
  else()
    file(WRITE "${tree}/src/${file}" "${line}\n")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # CMake wraps its messages: compared with every run of white space as one.
  string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}")
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      list(APPEND failures "${file}: ${line}: refused, but it is where it belongs:\n${out}")
    endif()
  else()
    string(FIND "${out}" "${expected}" found)
    if(result EQUAL 0 OR found EQUAL -1)
      list(APPEND failures "${file}: ${line}: not refused with \"${expected}\":\n${out}")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "The layering check refused or took each of ${index} planted includes as it should")
