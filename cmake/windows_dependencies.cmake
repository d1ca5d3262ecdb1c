# The Windows build's libraries: libxml2 built for mingw from Debian's source package and the
# header-only JSON and HTTP-server libraries, all in the folder scripts/build-windows-deps fills.
set(BRENVAULT_WINDOWS_DEPS "${PROJECT_SOURCE_DIR}/build/third_party/windows/prefix"
    CACHE PATH "Folder scripts/build-windows-deps installs the Windows libraries into")
find_package(libxml2 REQUIRED CONFIG PATHS "${BRENVAULT_WINDOWS_DEPS}" NO_DEFAULT_PATH
             NO_CMAKE_FIND_ROOT_PATH)
target_link_libraries(brenvault_xml INTERFACE LibXml2::LibXml2)
target_link_libraries(brenvault_crypto INTERFACE bcrypt)

add_library(nlohmann_json INTERFACE)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
target_include_directories(nlohmann_json SYSTEM INTERFACE "${BRENVAULT_WINDOWS_DEPS}/include")

target_include_directories(brenvault_httplib SYSTEM BEFORE INTERFACE "${BRENVAULT_WINDOWS_DEPS}/include")
target_link_libraries(brenvault_httplib INTERFACE ws2_32 Threads::Threads)

# Wide-character Windows calls only, Windows 10 and later, and no min/max macros in our way.
# mingw-w64's C library offers the thread-safe localtime_r and gmtime_r on request.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# One file per program: the C++ runtime and the threads library linked in, nothing to ship beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
