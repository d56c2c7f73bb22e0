# The names a shared library exports, kept in one list and written at
# configure time in the two forms the linkers take: a module-definition file
# for Windows and a version script for the GNU linker.

# vtscn_read_name_list(<list> <pattern> <problem> <out>)
# The entries of <list>, one a line; blank lines and lines starting with #
# are skipped, and an entry that doesn't match <pattern> stops the
# configuration with "<list>: '<entry>' <problem>". Editing the list
# reconfigures.
function(vtscn_read_name_list list pattern problem out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines)
  set(entries "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" entry)
    if(entry STREQUAL "" OR entry MATCHES "^#")
      continue()
    endif()
    if(NOT entry MATCHES "${pattern}")
      message(FATAL_ERROR "${list}: '${entry}' ${problem}")
    endif()
    list(APPEND entries "${entry}")
  endforeach()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

# vtscn_write_export_files(<list> <def file> <version script>)
# <list> holds one C name a line.
function(vtscn_write_export_files list def map)
  vtscn_read_name_list(${list} "^[A-Za-z_][A-Za-z0-9_]*$" "is not a name that can be exported" names)
  set(def_text "EXPORTS\n")
  set(map_text "{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND def_text "    ${name}\n")
    string(APPEND map_text "    ${name};\n")
  endforeach()
  string(APPEND map_text "  local: *;\n};\n")
  # Rewritten only when the text changes, so that a reconfigure relinks nothing.
  file(CONFIGURE OUTPUT ${def} CONTENT "${def_text}" @ONLY)
  file(CONFIGURE OUTPUT ${map} CONTENT "${map_text}" @ONLY)
endfunction()
