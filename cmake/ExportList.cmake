# The names a shared library exports, kept in one list and written at
# configure time in the two forms the linkers take: a module-definition file
# for Windows and a version script for the GNU linker.

# vtscn_write_export_files(<list> <def file> <version script>)
# <list> holds one name a line; blank lines and lines starting with # are
# skipped, and anything else that is not a C name stops the configuration.
function(vtscn_write_export_files list def map)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines)
  set(def_text "EXPORTS\n")
  set(map_text "{\n  global:\n")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" name)
    if(name STREQUAL "" OR name MATCHES "^#")
      continue()
    endif()
    if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "${list}: '${name}' is not a name that can be exported")
    endif()
    string(APPEND def_text "    ${name}\n")
    string(APPEND map_text "    ${name};\n")
  endforeach()
  string(APPEND map_text "  local: *;\n};\n")
  # Rewritten only when the text changes, so that a reconfigure relinks nothing.
  file(CONFIGURE OUTPUT ${def} CONTENT "${def_text}" @ONLY)
  file(CONFIGURE OUTPUT ${map} CONTENT "${map_text}" @ONLY)
endfunction()
