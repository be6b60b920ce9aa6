# Writes a manual page from a program's usage text (its -h output), gzip
# compressed as Debian keeps them. Run with cmake -P; see package.cmake.
#   PROGRAM the binary, NAME its name, SECTION, DESCRIPTION, VERSION,
#   OUTPUT the page's path without .gz
execute_process(COMMAND ${PROGRAM} -h
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE ignored
  WORKING_DIRECTORY /)
set(usage "${out}${err}")
if(NOT usage MATCHES "Usage: ")
  message(FATAL_ERROR "${PROGRAM} -h printed no usage text: ${usage}")
endif()
# The usage line names the program as it was started.
string(REPLACE "${PROGRAM}" "${NAME}" usage "${usage}")
# roff: backslashes are escapes, and a line that starts with a dot or an
# apostrophe is a request.
string(REPLACE "\\" "\\e" usage "${usage}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" usage "${usage}")
string(TOUPPER "${NAME}" title)
file(WRITE ${OUTPUT}
".TH ${title} ${SECTION} \"\" \"${NAME} ${VERSION}\" \"User Commands\"
.SH NAME
${NAME} \\- ${DESCRIPTION}
.SH SYNOPSIS
.B ${NAME}
[\\fIOPTIONS\\fR]
.SH DESCRIPTION
The text below is what
.B ${NAME} -h
prints.
.PP
.nf
${usage}.fi
")
file(ARCHIVE_CREATE OUTPUT ${OUTPUT}.gz PATHS ${OUTPUT} FORMAT raw COMPRESSION GZip)
