# module_source_diff.cmake - writes the module's source directory as one
# gzip stream of a unified diff in which every file is new: the content of
# the module file's .module_hgdiff section.
#
#   cmake -DROOT=<repository> -DLIST=<file list> -DOUT=<diff.gz>
#         -DGZIP=<gzip> [-DGIT=<git>] -P module_source_diff.cmake
#
# LIST names the files, one path relative to ROOT per line, in the order
# they appear (sorted by path). For each file the diff holds
#
#   diff -r <revision> <path>
#   --- /dev/null
#   +++ b/<path>
#   @@ -0,0 +1,<lines> @@
#   +<each line>
#   \ No newline at end of file        (only when the last line has none)
#
# with <revision> the first 12 hex digits of ROOT's git revision, or twelve
# zeros outside a checkout. An empty file has no hunk. gzip runs with -n:
# no name and no time stamp in the stream, so the same sources and
# revision give the same bytes.
cmake_minimum_required(VERSION 3.25)

foreach(var ROOT LIST OUT GZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "module_source_diff.cmake: pass -D${var}=...")
  endif()
endforeach()

set(revision "000000000000")
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${ROOT}" rev-parse HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 12 revision)
  endif()
endif()

# The bytes of `file`, exactly: file(READ) without HEX drops the CR of each
# CR LF. Each byte becomes a token <hh>, and the tokens turn back into bytes
# one value at a time; '<' and '>' go last, so every '<' still in the text
# starts a token and no replacement can match across two.
function(read_bytes out file)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "(..)" "<\\1>" text "${hex}")
  if(text MATCHES "<00>")
    # CMake strings end at a NUL byte; such a file cannot travel as text.
    message(FATAL_ERROR "${file}: holds a NUL byte, not a text file")
  endif()
  foreach(v RANGE 1 255)
    if(v EQUAL 60 OR v EQUAL 62)
      continue()
    endif()
    math(EXPR h "${v}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${h}" 2 -1 h)
    string(LENGTH "${h}" digits)
    if(digits EQUAL 1)
      set(h "0${h}")
    endif()
    string(ASCII ${v} c)
    string(REPLACE "<${h}>" "${c}" text "${text}")
  endforeach()
  string(REPLACE "<3e>" ">" text "${text}")
  string(REPLACE "<3c>" "<" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(STRINGS "${LIST}" paths)
set(diff "")
foreach(path IN LISTS paths)
  set(file "${ROOT}/${path}")
  read_bytes(content "${file}")
  string(LENGTH "${content}" length)

  string(APPEND diff "diff -r ${revision} ${path}\n--- /dev/null\n+++ b/${path}\n")
  if(length EQUAL 0)
    continue()
  endif()

  string(REPLACE "\n" "" without_newlines "${content}")
  string(LENGTH "${without_newlines}" rest)
  math(EXPR lines "${length} - ${rest}")
  math(EXPR last "${length} - 1")
  string(SUBSTRING "${content}" ${last} 1 final)
  if(final STREQUAL "\n")
    string(SUBSTRING "${content}" 0 ${last} body)
    set(ending "\n")
  else()
    set(body "${content}")
    set(ending "\n\\ No newline at end of file\n")
    math(EXPR lines "${lines} + 1")
  endif()
  string(REPLACE "\n" "\n+" body "${body}")
  string(APPEND diff "@@ -0,0 +1,${lines} @@\n+${body}${ending}")
endforeach()

file(WRITE "${OUT}.diff" "${diff}")
execute_process(COMMAND "${GZIP}" -n -9 -c "${OUT}.diff"
                OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GZIP} failed on ${OUT}.diff: ${rc}")
endif()
