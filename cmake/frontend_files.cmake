# The desktop page's files in one folder of the build: the page itself and its typefaces (Instrument
# Sans and DM Mono, SIL Open Font License 1.1, from the npm registry at the versions
# apps/app/fonts/package-lock.json names; scripts/setup installs them). Every machine then draws the
# page in the same faces. Sets BRENVAULT_FRONTEND_DIR and BRENVAULT_FRONTEND_FILES (relative names).
set(BRENVAULT_FRONTEND_DIR ${CMAKE_BINARY_DIR}/frontend)
set(brenvault_page_files index.html app.css app.js brand-wordmark.svg brand-icon.svg app-icon.ico)
set(brenvault_font_dir ${PROJECT_SOURCE_DIR}/apps/app/fonts/node_modules/@fontsource)
set(brenvault_font_files
    instrument-sans/files/instrument-sans-latin-400-normal.woff2
    instrument-sans/files/instrument-sans-latin-500-normal.woff2
    instrument-sans/files/instrument-sans-latin-600-normal.woff2
    instrument-sans/files/instrument-sans-latin-ext-400-normal.woff2
    instrument-sans/files/instrument-sans-latin-ext-500-normal.woff2
    instrument-sans/files/instrument-sans-latin-ext-600-normal.woff2
    dm-mono/files/dm-mono-latin-400-normal.woff2
    dm-mono/files/dm-mono-latin-500-normal.woff2
    dm-mono/files/dm-mono-latin-ext-400-normal.woff2
    dm-mono/files/dm-mono-latin-ext-500-normal.woff2)
set(BRENVAULT_FRONTEND_FILES ${brenvault_page_files})
foreach(file ${brenvault_page_files})
  configure_file(${PROJECT_SOURCE_DIR}/apps/app/frontend/${file} ${BRENVAULT_FRONTEND_DIR}/${file} COPYONLY)
endforeach()
foreach(font ${brenvault_font_files})
  if(NOT EXISTS ${brenvault_font_dir}/${font})
    message(FATAL_ERROR "The page's typefaces are missing (${brenvault_font_dir}/${font}): run scripts/setup")
  endif()
  get_filename_component(name ${font} NAME)
  configure_file(${brenvault_font_dir}/${font} ${BRENVAULT_FRONTEND_DIR}/fonts/${name} COPYONLY)
  list(APPEND BRENVAULT_FRONTEND_FILES fonts/${name})
endforeach()
