# module_texts.cmake - writes the module's metadata texts as a C header of
# string literals, from the module's README and the build's date and user.
#
#   cmake -DREADME=path/README.md -DOUT=path/module_texts.h -P module_texts.cmake
#
# The README starts with its title line "# Name", then one paragraph (the
# description), then a field list of "- Key: value" lines (the dash is
# optional) naming Author, License and Website. What follows is free prose.
# The build date honours SOURCE_DATE_EPOCH, so a fixed epoch and user give
# the same header byte for byte.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED README OR NOT DEFINED OUT)
  message(FATAL_ERROR "module_texts.cmake: pass -DREADME=... and -DOUT=...")
endif()

# A C string literal holding exactly the bytes of `text`. Printable ASCII
# stays as it is; quote, backslash and question mark (trigraphs) get their
# escapes; every other byte becomes a three-digit octal escape, which can
# never run into the character after it.
function(c_string_literal out text)
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" n)
  set(lit "")
  set(i 0)
  while(i LESS n)
    string(SUBSTRING "${hex}" ${i} 2 h)
    math(EXPR v "0x${h}")
    if(v EQUAL 34)
      string(APPEND lit "\\\"")
    elseif(v EQUAL 92)
      string(APPEND lit "\\\\")
    elseif(v EQUAL 63)
      string(APPEND lit "\\?")
    elseif(v GREATER_EQUAL 32 AND v LESS 127)
      string(ASCII ${v} c)
      string(APPEND lit "${c}")
    else()
      math(EXPR d1 "${v} / 64")
      math(EXPR d2 "(${v} / 8) % 8")
      math(EXPR d3 "${v} % 8")
      string(APPEND lit "\\${d1}${d2}${d3}")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  set(${out} "\"${lit}\"" PARENT_SCOPE)
endfunction()

file(READ "${README}" content)
string(REPLACE "\r\n" "\n" content "${content}")

# Walk the lines with string(FIND): a CMake list would split at ';' and
# merge lines around an unbalanced '['.
set(lineno 0)
set(state title)          # title, description, fields, done
set(description "")
set(fields_seen "")
while(NOT state STREQUAL "done" AND NOT content STREQUAL "")
  string(FIND "${content}" "\n" nl)
  if(nl EQUAL -1)
    set(line "${content}")
    set(content "")
  else()
    string(SUBSTRING "${content}" 0 ${nl} line)
    math(EXPR next "${nl} + 1")
    string(SUBSTRING "${content}" ${next} -1 content)
  endif()
  math(EXPR lineno "${lineno} + 1")
  string(STRIP "${line}" line)

  # Blank lines only separate: the first one after the description or the
  # field list ends it, any other is skipped.
  if(line STREQUAL "")
    if(state STREQUAL "description" AND NOT description STREQUAL "")
      set(state fields)
    elseif(state STREQUAL "fields" AND NOT fields_seen STREQUAL "")
      set(state done)
    endif()
    continue()
  endif()

  if(state STREQUAL "title")
    if(NOT line MATCHES "^# +(.+)$")
      message(FATAL_ERROR "${README}:${lineno}: expected the title line '# Name'")
    endif()
    string(REGEX REPLACE "[ #]+$" "" name "${CMAKE_MATCH_1}")
    set(state description)
  elseif(state STREQUAL "description")
    if(description STREQUAL "")
      set(description "${line}")
    else()
      string(APPEND description " ${line}")
    endif()
  elseif(state STREQUAL "fields")
    if(NOT line MATCHES "^(- +)?([A-Za-z][A-Za-z ]*): *(.*)$")
      message(FATAL_ERROR "${README}:${lineno}: expected a field line 'Key: value'")
    endif()
    set(key "${CMAKE_MATCH_2}")
    set(value "${CMAKE_MATCH_3}")
    if(NOT key MATCHES "^(Author|License|Website)$")
      message(FATAL_ERROR
        "${README}:${lineno}: unknown field '${key}' (expected Author, License, Website)")
    endif()
    if(DEFINED field_${key})
      message(FATAL_ERROR "${README}:${lineno}: field '${key}' given twice")
    endif()
    if(value STREQUAL "")
      message(FATAL_ERROR "${README}:${lineno}: field '${key}' is empty")
    endif()
    set(field_${key} "${value}")
    string(APPEND fields_seen "${key} ")
  endif()
endwhile()

if(NOT DEFINED name)
  message(FATAL_ERROR "${README}: no title line '# Name'")
endif()
if(description STREQUAL "")
  message(FATAL_ERROR "${README}: no description paragraph after the title")
endif()
foreach(key Author License Website)
  if(NOT DEFINED field_${key})
    message(FATAL_ERROR "${README}: the field list has no '${key}:' line")
  endif()
endforeach()

# Build date in UTC; string(TIMESTAMP) takes SOURCE_DATE_EPOCH when set.
string(TIMESTAMP build_date "%Y-%m-%d %H:%M:%S UTC" UTC)

set(user "$ENV{USER}")
if(user STREQUAL "")
  set(user "$ENV{LOGNAME}")
endif()
if(user STREQUAL "")
  execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()
if(user STREQUAL "")
  set(user "unknown")
endif()
cmake_host_system_information(RESULT host QUERY HOSTNAME)
set(build_user "${user}@${host}")

set(header "/* module_texts.h - the module's metadata texts, generated from its\n")
string(APPEND header "** README.md by cmake/module_texts.cmake. Edit the README, not this. */\n")
foreach(pair
    "NAME;${name}" "AUTHOR;${field_Author}" "LICENSE;${field_License}"
    "WEBSITE;${field_Website}" "DESCRIPTION;${description}"
    "BUILD_DATE;${build_date}" "BUILD_USER;${build_user}")
  # Split at the first ';' only: a value may hold more.
  string(FIND "${pair}" ";" sep)
  string(SUBSTRING "${pair}" 0 ${sep} macro)
  math(EXPR sep "${sep} + 1")
  string(SUBSTRING "${pair}" ${sep} -1 text)
  c_string_literal(lit "${text}")
  string(APPEND header "#define MODULE_TEXT_${macro} ${lit}\n")
endforeach()

file(WRITE "${OUT}" "${header}")
