# Renders a manual page as plain text for systems without man(1): groff's
# terminal output without bold, underlining or hyphenation, lines ended
# with CR LF.
# Usage: cmake -DGROFF=... -DPAGE=name.1 -DTEXT=name.txt -P render_manual.cmake
execute_process(COMMAND "${GROFF}" -k -man -Tutf8 -rHY=0 -P-cbou "${PAGE}"
  OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "groff could not render ${PAGE} (${status}): ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TEXT}.partial" "${text}")
file(RENAME "${TEXT}.partial" "${TEXT}")
