# What the Windows ZIP holds beside the programs (bin/) and the resource
# folder (lib/dorvane-flash): a README for Windows users at the top, the
# manual pages as text, and the licences, with those of the static
# libraries the programs carry (libpq, the mingw-w64 runtime and GCC's).
find_program(DORVANE_GROFF groff REQUIRED)
set(dorvane_manual_dir "${CMAKE_BINARY_DIR}/manual")
set(dorvane_manual_texts "")
foreach(page IN ITEMS dorvane-flash dorvane-flash-line)
  set(source "${PROJECT_SOURCE_DIR}/gui/linux/man/${page}.1")
  add_custom_command(OUTPUT "${dorvane_manual_dir}/${page}.txt"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dorvane_manual_dir}"
    COMMAND "${CMAKE_COMMAND}" -DGROFF=${DORVANE_GROFF} -DPAGE=${source} -DTEXT=${dorvane_manual_dir}/${page}.txt
            -P "${PROJECT_SOURCE_DIR}/cmake/render_manual.cmake"
    DEPENDS "${source}" "${PROJECT_SOURCE_DIR}/cmake/render_manual.cmake" VERBATIM)
  list(APPEND dorvane_manual_texts "${dorvane_manual_dir}/${page}.txt")
endforeach()
add_custom_target(dorvane_manual_texts ALL DEPENDS ${dorvane_manual_texts})

set(dorvane_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/dorvane-flash")
configure_file(gui/windows/README.txt README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES "${CMAKE_BINARY_DIR}/README.txt" DESTINATION .)
install(FILES ${dorvane_manual_texts} DESTINATION "${dorvane_doc_dir}")
install(FILES licenses/PostgreSQL.txt DESTINATION "${dorvane_doc_dir}")
# The build machine's own copyright files of the runtime linked in.
foreach(package IN ITEMS mingw-w64-common mingw-w64-x86-64-dev gcc-mingw-w64-base)
  set(copyright "/usr/share/doc/${package}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "${copyright} is missing: install the Debian package ${package}.")
  endif()
  install(FILES "${copyright}" DESTINATION "${dorvane_doc_dir}/mingw-w64" RENAME "${package}.txt")
endforeach()
