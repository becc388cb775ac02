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
# the form it was given, execute bits and inner links kept.
set(resources_dir "$<TARGET_BUNDLE_CONTENT_DIR:dorvane-flash-gui>/Resources")
add_custom_command(TARGET dorvane-flash-gui POST_BUILD
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${resources_dir}")
if(DORVANE_ESPTOOL_FORM STREQUAL "file")
  add_custom_command(TARGET dorvane-flash-gui POST_BUILD
    COMMAND cp -p "${DORVANE_ESPTOOL_SOURCE}" "${resources_dir}/esptool")
elseif(DORVANE_ESPTOOL_FORM STREQUAL "folder")
  add_custom_command(TARGET dorvane-flash-gui POST_BUILD
    COMMAND cp -Rp "${DORVANE_ESPTOOL_SOURCE}/." "${resources_dir}/")
elseif(DORVANE_ESPTOOL_FORM STREQUAL "system")
  add_custom_command(TARGET dorvane-flash-gui POST_BUILD
    COMMAND ln -sfn "${DORVANE_SYSTEM_ESPTOOL}" "${resources_dir}/esptool")
else()
  message(WARNING "No esptool given (DORVANE_BUNDLED_ESPTOOL): the bundle will run the esptool on the search "
                  "path, which an application started from the Finder seldom has. scripts/macos-release.sh "
                  "refuses such a bundle.")
  add_custom_command(TARGET dorvane-flash-gui POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/resources/${DORVANE_ESPTOOL_MARKER}"
            "${resources_dir}/")
endif()

install(TARGETS dorvane-flash-gui BUNDLE DESTINATION .)
# Qt's own deployment: frameworks and plugins into the bundle, so that it runs
# on a Mac without Qt.
qt_generate_deploy_app_script(TARGET dorvane-flash-gui OUTPUT_SCRIPT deploy_script NO_UNSUPPORTED_PLATFORM_ERROR)
install(SCRIPT "${deploy_script}")
