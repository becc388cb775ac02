# The shipped form on macOS: "Dorvane X Flash Tool.app", whose resource
# folder holds esptool, the licenses, and optionally version.json and a
# default image. Included from gui/CMakeLists.txt on Apple only.

file(GLOB bundle_resources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/resources/*")
list(FILTER bundle_resources EXCLUDE REGEX "(README\\.md|${DORVANE_ESPTOOL_MARKER})$")
list(APPEND bundle_resources "${CMAKE_CURRENT_SOURCE_DIR}/icons/dorvane-flash.icns")
set_source_files_properties(${bundle_resources} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
set_source_files_properties(${DORVANE_LICENSE_FILES} PROPERTIES MACOSX_PACKAGE_LOCATION Resources/licenses)

add_executable(dorvane-flash-gui MACOSX_BUNDLE main.cpp ${bundle_resources} ${DORVANE_LICENSE_FILES})
set_target_properties(dorvane-flash-gui PROPERTIES
  OUTPUT_NAME "Dorvane X Flash Tool"
  MACOSX_BUNDLE_INFO_PLIST "${CMAKE_CURRENT_SOURCE_DIR}/macos/Info.plist.in"
  MACOSX_BUNDLE_GUI_IDENTIFIER "com.dorvane.flashtool"
  MACOSX_BUNDLE_ICON_FILE "dorvane-flash.icns"
  MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}"
  MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}")

# The core tells a packaged run by Contents/Resources; esptool goes there in
# the form it was given, execute bits and inner links kept. A custom target
# that depends on esptool's files, so that a new esptool reaches the bundle
# without a relink.
set(resources_dir "$<TARGET_BUNDLE_CONTENT_DIR:dorvane-flash-gui>/Resources")
set(esptool_stamp "${CMAKE_CURRENT_BINARY_DIR}/bundle-esptool.stamp")
if(DORVANE_ESPTOOL_FORM STREQUAL "file")
  set(esptool_inputs "${DORVANE_ESPTOOL_SOURCE}")
  set(copy_esptool cp -p "${DORVANE_ESPTOOL_SOURCE}" "${resources_dir}/esptool")
elseif(DORVANE_ESPTOOL_FORM STREQUAL "folder")
  file(GLOB_RECURSE esptool_inputs CONFIGURE_DEPENDS "${DORVANE_ESPTOOL_SOURCE}/*")
  set(copy_esptool cp -Rp "${DORVANE_ESPTOOL_SOURCE}/." "${resources_dir}/")
elseif(DORVANE_ESPTOOL_FORM STREQUAL "system")
  set(esptool_inputs "")
  set(copy_esptool ln -sfn "${DORVANE_SYSTEM_ESPTOOL}" "${resources_dir}/esptool")
else()
  message(WARNING "No esptool given (DORVANE_BUNDLED_ESPTOOL): the bundle will run the esptool on the search "
                  "path, which an application started from the Finder seldom has. scripts/macos-release.sh "
                  "refuses such a bundle.")
  set(esptool_inputs "${PROJECT_SOURCE_DIR}/resources/${DORVANE_ESPTOOL_MARKER}")
  set(copy_esptool "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/resources/${DORVANE_ESPTOOL_MARKER}"
                   "${resources_dir}/")
endif()
set(remove_marker "")
if(NOT DORVANE_ESPTOOL_FORM STREQUAL "search-path")
  set(remove_marker COMMAND "${CMAKE_COMMAND}" -E rm -f "${resources_dir}/${DORVANE_ESPTOOL_MARKER}")
endif()
add_custom_command(OUTPUT "${esptool_stamp}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${resources_dir}"
  ${remove_marker}
  COMMAND ${copy_esptool}
  COMMAND "${CMAKE_COMMAND}" -E touch "${esptool_stamp}"
  DEPENDS ${esptool_inputs} dorvane-flash-gui
  VERBATIM)
add_custom_target(bundle_esptool ALL DEPENDS "${esptool_stamp}")

install(TARGETS dorvane-flash-gui BUNDLE DESTINATION .)
# Qt's own deployment for both programs of the bundle: frameworks, plugins
# and every other library they link (libserialport among them) go inside,
# with install names that point there, so that neither needs Homebrew.
qt_generate_deploy_script(
  TARGET dorvane-flash-gui
  OUTPUT_SCRIPT deploy_script
  CONTENT "
qt_deploy_runtime_dependencies(
  EXECUTABLE \"$<TARGET_FILE_NAME:dorvane-flash-gui>.app\"
  ADDITIONAL_EXECUTABLES \"$<TARGET_FILE_NAME:dorvane-flash-gui>.app/Contents/MacOS/dorvane-flash\"
  GENERATE_QT_CONF
)")
install(SCRIPT "${deploy_script}")
