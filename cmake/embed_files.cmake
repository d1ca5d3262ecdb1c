# Compiles files into a program: writes a C++ source defining
#   std::span<const brenvault::platform::EmbeddedFile> <FUNCTION>()
# over the files' bytes, each named by its path relative to BASE_DIR.
#   brenvault_embed_files(<out-var> FUNCTION <qualified name> HEADER <include> BASE_DIR <dir> FILES <files...>)
# <out-var> receives the generated source; it is regenerated when any file changes.
set(BRENVAULT_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files_script.cmake)

function(brenvault_embed_files out_var)
  cmake_parse_arguments(ARG "" "FUNCTION;HEADER;BASE_DIR;NAME" "FILES" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_NAME}.cpp)
  set(absolute "")
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(path ${file} ABSOLUTE BASE_DIR ${ARG_BASE_DIR})
    list(APPEND absolute ${path})
  endforeach()
  string(REPLACE ";" "|" file_list "${absolute}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DFUNCTION=${ARG_FUNCTION} -DHEADER=${ARG_HEADER}
            -DBASE_DIR=${ARG_BASE_DIR} "-DFILES=${file_list}" -P ${BRENVAULT_EMBED_SCRIPT}
    DEPENDS ${absolute} ${BRENVAULT_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_NAME}"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
