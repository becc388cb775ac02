# Which esptool the installed tool runs. Sets DORVANE_ESPTOOL_FORM to
# "file", "folder", "system" or "search-path", and for the first two
# DORVANE_ESPTOOL_SOURCE to the resolved path (links followed).
#   file         an executable one-file build, installed as <resources>/esptool
#   folder       a one-folder build (PyInstaller's onedir): its whole content
#                is copied into the resource folder, <resources>/esptool
#                being its executable
#   system       <resources>/esptool is a link to DORVANE_SYSTEM_ESPTOOL
#   search-path  nothing bundled: a marker in the resource folder tells the
#                installed tool to run the esptool on the search path

set(DORVANE_ESPTOOL_MARKER "use-esptool-from-search-path")

function(dorvane_require_executable path what)
  execute_process(COMMAND test -x "${path}" RESULT_VARIABLE not_executable)
  if(IS_DIRECTORY "${path}" OR NOT EXISTS "${path}" OR not_executable)
    message(FATAL_ERROR "${what}: ${path} is no executable file.")
  endif()
endfunction()

# A one-folder build may hold links among its own files (macOS frameworks
# need them); a link that leaves the folder would ship a link into this
# machine.
function(dorvane_refuse_outside_links folder)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${folder}/*")
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK "${entry}")
      file(READ_SYMLINK "${entry}" target)
      get_filename_component(entry_dir "${entry}" DIRECTORY)
      if(IS_ABSOLUTE "${target}")
        set(resolved "${target}")
      else()
        cmake_path(ABSOLUTE_PATH target BASE_DIRECTORY "${entry_dir}" NORMALIZE OUTPUT_VARIABLE resolved)
      endif()
      cmake_path(IS_PREFIX folder "${resolved}" NORMALIZE inside)
      if(IS_ABSOLUTE "${target}" OR NOT inside)
        message(FATAL_ERROR "DORVANE_BUNDLED_ESPTOOL: ${entry} links to ${target}, outside the folder. "
                            "Copy the folder with such links resolved (cp -RL) and name the copy.")
      endif()
    endif()
  endforeach()
endfunction()

if(DORVANE_BUNDLED_ESPTOOL AND DORVANE_SYSTEM_ESPTOOL)
  message(FATAL_ERROR "DORVANE_BUNDLED_ESPTOOL and DORVANE_SYSTEM_ESPTOOL exclude each other: name one.")
endif()

if(DORVANE_BUNDLED_ESPTOOL)
  file(REAL_PATH "${DORVANE_BUNDLED_ESPTOOL}" DORVANE_ESPTOOL_SOURCE)
  if(IS_DIRECTORY "${DORVANE_ESPTOOL_SOURCE}")
    dorvane_require_executable("${DORVANE_ESPTOOL_SOURCE}/esptool"
      "DORVANE_BUNDLED_ESPTOOL names a folder, which must hold an executable 'esptool'")
    dorvane_refuse_outside_links("${DORVANE_ESPTOOL_SOURCE}")
    set(DORVANE_ESPTOOL_FORM folder)
  elseif(EXISTS "${DORVANE_ESPTOOL_SOURCE}")
    dorvane_require_executable("${DORVANE_ESPTOOL_SOURCE}"
      "DORVANE_BUNDLED_ESPTOOL must name an executable file or a folder holding one named 'esptool'")
    set(DORVANE_ESPTOOL_FORM file)
  else()
    message(FATAL_ERROR "DORVANE_BUNDLED_ESPTOOL: ${DORVANE_BUNDLED_ESPTOOL} does not exist; expected an "
                        "executable file or a folder holding an executable 'esptool'.")
  endif()
  message(STATUS "esptool: bundled from ${DORVANE_ESPTOOL_SOURCE} (${DORVANE_ESPTOOL_FORM})")
elseif(DORVANE_SYSTEM_ESPTOOL)
  if(NOT IS_ABSOLUTE "${DORVANE_SYSTEM_ESPTOOL}")
    message(FATAL_ERROR "DORVANE_SYSTEM_ESPTOOL must be an absolute path, such as /usr/bin/esptool.")
  endif()
  set(DORVANE_ESPTOOL_FORM system)
  message(STATUS "esptool: the installed tool runs ${DORVANE_SYSTEM_ESPTOOL}")
else()
  set(DORVANE_ESPTOOL_FORM search-path)
  message(STATUS "esptool: none bundled; the installed tool runs the esptool on the search path (v5 or later)")
endif()

# Installs the chosen esptool into `destination` (a resource folder). A
# bundled or linked esptool removes the marker that an install of the
# search-path form may have left in the same place.
function(dorvane_install_esptool destination)
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}")
  if(NOT DORVANE_ESPTOOL_FORM STREQUAL "search-path")
    install(CODE "file(REMOVE \"${installed}/${DORVANE_ESPTOOL_MARKER}\")")
  endif()
  if(DORVANE_ESPTOOL_FORM STREQUAL "file")
    install(PROGRAMS "${DORVANE_ESPTOOL_SOURCE}" DESTINATION "${destination}" RENAME esptool)
  elseif(DORVANE_ESPTOOL_FORM STREQUAL "folder")
    install(DIRECTORY "${DORVANE_ESPTOOL_SOURCE}/" DESTINATION "${destination}" USE_SOURCE_PERMISSIONS)
    # Whatever umask the folder was built under: 0755 for folders and
    # executables, 0644 for the rest; links stay as they are.
    install(CODE "
      file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE \"${DORVANE_ESPTOOL_SOURCE}\"
           \"${DORVANE_ESPTOOL_SOURCE}/*\")
      foreach(entry IN LISTS entries)
        set(path \"${installed}/\${entry}\")
        if(IS_SYMLINK \"\${path}\")
          continue()
        endif()
        execute_process(COMMAND test -x \"${DORVANE_ESPTOOL_SOURCE}/\${entry}\" RESULT_VARIABLE not_executable)
        if(IS_DIRECTORY \"\${path}\" OR NOT not_executable)
          file(CHMOD \"\${path}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)
        else()
          file(CHMOD \"\${path}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        endif()
      endforeach()")
  elseif(DORVANE_ESPTOOL_FORM STREQUAL "system")
    install(CODE "file(MAKE_DIRECTORY \"${installed}\")
      file(CREATE_LINK \"${DORVANE_SYSTEM_ESPTOOL}\" \"${installed}/esptool\" SYMBOLIC)")
  else()
    install(FILES "${PROJECT_SOURCE_DIR}/resources/${DORVANE_ESPTOOL_MARKER}" DESTINATION "${destination}")
  endif()
endfunction()
