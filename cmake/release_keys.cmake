# The release keys compiled into the programs (packaging/release-keys.txt), and for any build that is
# not a release build, a test key pair made once per checkout in build/test-release-key: the demo and
# the tests sign with it, and no release program trusts it.
option(BRENVAULT_RELEASE_BUILD "Trust only the release keys (packages shipped to users)" OFF)
set(BRENVAULT_TEST_RELEASE_KEY_DIR "${CMAKE_BINARY_DIR}/../test-release-key" CACHE PATH
    "Where the test release key pair is made (shared by every build of the checkout)")
get_filename_component(BRENVAULT_TEST_RELEASE_KEY_DIR "${BRENVAULT_TEST_RELEASE_KEY_DIR}" ABSOLUTE)
set(BRENVAULT_TEST_RELEASE_KEY "${BRENVAULT_TEST_RELEASE_KEY_DIR}/private.pem")

set(BRENVAULT_RELEASE_KEYS_FILE "${CMAKE_SOURCE_DIR}/packaging/release-keys.txt" CACHE FILEPATH
    "The release keys a release build trusts (a release pipeline passes its own list)")
include(${CMAKE_CURRENT_LIST_DIR}/release_key_list.cmake)
# "{"id", "role", "hex"}," lines for the generated table.
brenvault_read_release_keys("${BRENVAULT_RELEASE_KEYS_FILE}" "${BRENVAULT_RELEASE_BUILD}" _release_key_rows
                            _release_key_count)
# Every build that is not a release build says so (package version, status, page).
if(BRENVAULT_RELEASE_BUILD)
  set(BRENVAULT_TEST_BUILD_BOOL false)
else()
  set(BRENVAULT_TEST_BUILD_BOOL true)
endif()

# The test key pair exists for every build (the tests sign with it); only a test build trusts it.
if(NOT EXISTS "${BRENVAULT_TEST_RELEASE_KEY}")
  file(MAKE_DIRECTORY "${BRENVAULT_TEST_RELEASE_KEY_DIR}")
  execute_process(COMMAND "${BRENVAULT_OPENSSL}" ecparam -name prime256v1 -genkey -noout
                          -out "${BRENVAULT_TEST_RELEASE_KEY}.new"
                  RESULT_VARIABLE _made)
  if(NOT _made EQUAL 0)
    message(FATAL_ERROR "could not make the test release key")
  endif()
  file(CHMOD "${BRENVAULT_TEST_RELEASE_KEY}.new" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME "${BRENVAULT_TEST_RELEASE_KEY}.new" "${BRENVAULT_TEST_RELEASE_KEY}")
endif()
set(_public_der "${CMAKE_BINARY_DIR}/test-release-key.der")
execute_process(COMMAND "${BRENVAULT_OPENSSL}" ec -in "${BRENVAULT_TEST_RELEASE_KEY}" -pubout -outform DER
                        -out "${_public_der}"
                RESULT_VARIABLE _read ERROR_QUIET)
if(NOT _read EQUAL 0)
  message(FATAL_ERROR "could not read the test release key ${BRENVAULT_TEST_RELEASE_KEY}")
endif()
# The point is the last 65 bytes of the SubjectPublicKeyInfo.
file(READ "${_public_der}" _der_hex HEX)
string(LENGTH "${_der_hex}" _der_length)
math(EXPR _point_at "${_der_length} - 130")
string(SUBSTRING "${_der_hex}" ${_point_at} 130 _test_point)
string(SUBSTRING "${_test_point}" 2 8 _test_id)
if(NOT BRENVAULT_RELEASE_BUILD)
  string(APPEND _release_key_rows "    {\"test-${_test_id}\", \"current\", \"${_test_point}\"},\n")
endif()

# The earliest time the programs believe: a clock before the day they were built is wrong.
string(TIMESTAMP BRENVAULT_BUILD_DAY "%Y-%m-%dT00:00:00Z" UTC)
set(BRENVAULT_RELEASE_KEY_ROWS "${_release_key_rows}")
configure_file("${CMAKE_SOURCE_DIR}/src/update/release_keys.h.in"
               "${CMAKE_BINARY_DIR}/src/generated/update/release_keys.h" @ONLY)
