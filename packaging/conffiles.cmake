# Writes the Debian conffiles list: the package's host manifests under /etc.
#   cmake -DTOOL=host_manifests -DOUT=conffiles -P conffiles.cmake
execute_process(COMMAND "${TOOL}" --list /etc /usr/lib OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host_manifests --list failed (${rc})")
endif()
string(REGEX MATCHALL "/etc/[^\n]+" etc_files "${listed}")
list(JOIN etc_files "\n" text)
file(WRITE "${OUT}.tmp" "${text}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
