# The Windows build. Left out of it: the POSIX files that a Windows file
# stands in for, and those still waiting for theirs (what uses them does not
# link yet).
set(DORVANE_WINDOWS_LEFT_OUT
  platform/utc_time.cpp
  platform/executable_lookup.cpp
  platform/port_lock.cpp
  platform/serial_watch.cpp
  platform/file_checks_posix.cpp
  platform/host_name_posix.cpp
  platform/private_file.cpp
  # waiting
  esptool/child_process.cpp
  esptool/output_relay.cpp
  platform/child_descriptors.cpp
  platform/interruption.cpp
  platform/pipe.cpp
  platform/process_signals.cpp
  platform/standard_descriptors.cpp
  platform/write_all.cpp)

# The core's Windows files: children in a job object (process), UTF-16
# for the system's wide calls (wide_text), the port list from the registry
# and SetupAPI, the record under %LOCALAPPDATA%.
function(dorvane_windows_sources target)
  get_target_property(sources ${target} SOURCES)
  list(REMOVE_ITEM sources ${DORVANE_WINDOWS_LEFT_OUT})
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})
  target_sources(${target} PRIVATE
    platform/process_windows.cpp
    platform/wide_text_windows.cpp
    plan/ports_windows.cpp
    plan/bridge_words_windows.cpp
    platform/console_window_windows.cpp
    plan/windows_port_names.cpp
    platform/search_path_windows.cpp
    platform/utc_time_windows.cpp
    record/user_record_path_windows.cpp
    esptool/child_process_windows.cpp
    platform/executable_lookup_windows.cpp
    platform/interruption_windows.cpp
    platform/pipe_windows.cpp
    platform/process_signals_windows.cpp
    platform/standard_descriptors_windows.cpp
    platform/write_all_windows.cpp
    platform/port_lock_windows.cpp
    platform/serial_watch_windows.cpp
    platform/file_checks_windows.cpp
    platform/host_name_windows.cpp
    platform/private_file_windows.cpp)
  target_link_libraries(${target} PUBLIC setupapi cfgmgr32 shell32 ole32 uuid)
endfunction()

# An executable's UTF-8 application manifest.
function(dorvane_utf8_manifest target)
  target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/windows/utf8-manifest.rc")
endfunction()
