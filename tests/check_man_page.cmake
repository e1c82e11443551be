# Formats one manual page as groff and as man would, with every warning on:
# the page passes when both are silent.
#   cmake -DPAGE=kvpack.1 -DGROFF=/usr/bin/groff -DMAN=/usr/bin/man -P check_man_page.cmake
if(NOT GROFF OR NOT MAN)
  message("SKIPPED: groff and man are needed to check ${PAGE} (Debian: groff-base, man-db)")
  return()
endif()
execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${PAGE}
                RESULT_VARIABLE groff_status ERROR_VARIABLE groff_messages)
execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 ${MAN} --warnings -l ${PAGE}
                RESULT_VARIABLE man_status OUTPUT_VARIABLE rendered ERROR_VARIABLE man_messages)
if(NOT groff_status EQUAL 0 OR NOT groff_messages STREQUAL "")
  message(FATAL_ERROR "groff -man -ww on ${PAGE}: status ${groff_status}\n${groff_messages}")
endif()
if(NOT man_status EQUAL 0 OR NOT man_messages STREQUAL "")
  message(FATAL_ERROR "man -l on ${PAGE}: status ${man_status}\n${man_messages}")
endif()
if(NOT rendered MATCHES "SYNOPSIS")
  message(FATAL_ERROR "man -l on ${PAGE} rendered no SYNOPSIS:\n${rendered}")
endif()
