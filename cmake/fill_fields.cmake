# Puts the configuration's table of fields into a manual page: copies the
# page IN to OUT, replacing each line that is exactly @CONFIG_FIELDS@ with
# what the program FIELDS (brimvale-config-fields) prints. A page without
# that line is refused: its table would be missing without a word.
#
# As a script:
#   cmake -DIN=page.5.in -DOUT=page.5 -DFIELDS=path/to/brimvale-config-fields \
#         -P cmake/fill_fields.cmake
# Included, at build time:
#   brimvale_fill_fields_page(<in> <out>)
# adds a rule that makes <out> from <in> once brimvale-config-fields is
# built, again whenever either changes.

set(_brimvale_fill_fields_script ${CMAKE_CURRENT_LIST_FILE})

function(brimvale_fill_fields in out fields)
  execute_process(COMMAND ${fields}
    OUTPUT_VARIABLE table RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${fields} failed (${status}): ${errors}")
  endif()
  file(READ ${in} page)
  # Framed by line feeds so that the marker matches only as a whole line,
  # the first and the last included.
  set(framed "\n${page}\n")
  string(FIND "${framed}" "\n@CONFIG_FIELDS@\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${in} has no line @CONFIG_FIELDS@ for the table of fields")
  endif()
  string(REPLACE "\n@CONFIG_FIELDS@\n" "\n${table}" framed "${framed}")
  string(LENGTH "${framed}" length)
  math(EXPR length "${length} - 2")
  string(SUBSTRING "${framed}" 1 ${length} filled)
  file(WRITE ${out} "${filled}")
endfunction()

function(brimvale_fill_fields_page in out)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out}
            -DFIELDS=$<TARGET_FILE:brimvale-config-fields>
            -P ${_brimvale_fill_fields_script}
    DEPENDS ${in} brimvale-config-fields ${_brimvale_fill_fields_script}
    COMMENT "Filling the table of fields into ${out}"
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(required IN ITEMS IN OUT FIELDS)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "fill_fields.cmake needs -DIN=, -DOUT= and -DFIELDS=")
    endif()
  endforeach()
  brimvale_fill_fields(${IN} ${OUT} ${FIELDS})
endif()
