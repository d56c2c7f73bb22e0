# The Python module for Windows, cross-built with mingw-w64 on a machine
# that has no Windows interpreter: the host's CPython headers with our own
# Windows configuration in place of theirs, and an import library for
# python3.dll (the stable ABI's DLL, the same in every CPython 3.8 or newer)
# that holds only the names that DLL exports to 3.8. A name outside that list
# fails to link here instead of failing to load into an older interpreter on
# a user's machine; scripts/check_pyd_imports.py reads the result.

set(VTSCN_PYTHON3_ABI_LIST ${CMAKE_CURRENT_LIST_DIR}/python3_stable_abi_3.8.txt)

# vtscn_link_windows_python(<target>)
function(vtscn_link_windows_python target)
  vtscn_windows_python_headers(include_dir)
  vtscn_python3_import_library(implib)
  target_include_directories(${target} SYSTEM PRIVATE ${include_dir})
  target_link_libraries(${target} PRIVATE ${implib})
  add_dependencies(${target} vtscn_python3_implib)
endfunction()

# The folder of the host's CPython headers: VTSCN_HOST_PYTHON_INCLUDE_DIR if
# given, else those of the Python the build was given (-DPython3_EXECUTABLE)
# or of the first python3 on the PATH.
function(vtscn_host_python_include_dir out)
  if(NOT VTSCN_HOST_PYTHON_INCLUDE_DIR)
    if(NOT Python3_EXECUTABLE)
      find_program(Python3_EXECUTABLE NAMES python3 REQUIRED)
    endif()
    execute_process(
      COMMAND ${Python3_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_paths()['include'])"
      OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(VTSCN_HOST_PYTHON_INCLUDE_DIR "${dir}" CACHE PATH "The host CPython headers the Windows module is compiled with")
  endif()
  if(NOT EXISTS ${VTSCN_HOST_PYTHON_INCLUDE_DIR}/Python.h)
    message(FATAL_ERROR "No Python.h in ${VTSCN_HOST_PYTHON_INCLUDE_DIR}: install python3-dev")
  endif()
  # The limited API of 3.8 is spelled out by the headers of 3.8 or later.
  file(STRINGS ${VTSCN_HOST_PYTHON_INCLUDE_DIR}/patchlevel.h lines REGEX "#define PY_M(AJ|IN)OR_VERSION")
  string(REGEX REPLACE ".*PY_MAJOR_VERSION[ \t]+([0-9]+).*PY_MINOR_VERSION[ \t]+([0-9]+).*" "\\1.\\2" version "${lines}")
  if(NOT version MATCHES "^[0-9]+\\.[0-9]+$" OR version VERSION_LESS 3.8)
    message(FATAL_ERROR "The headers in ${VTSCN_HOST_PYTHON_INCLUDE_DIR} are not those of CPython 3.8 or later")
  endif()
  set(${out} ${VTSCN_HOST_PYTHON_INCLUDE_DIR} PARENT_SCOPE)
endfunction()

# Python.h includes "pyconfig.h" with quotes, which finds the one beside it
# before any folder on the include path; so the headers are copied, and our
# configuration becomes the copy's pyconfig.h. The limited API needs only the
# top-level headers and cpython/ (which they include); the host's own
# pyconfig.h describes Linux and is left behind.
function(vtscn_windows_python_headers out)
  vtscn_host_python_include_dir(host)
  set(dest ${CMAKE_BINARY_DIR}/python-windows/include)
  file(GLOB top ${host}/*.h)
  list(FILTER top EXCLUDE REGEX "/pyconfig\\.h$")
  file(GLOB inner ${host}/cpython/*.h)
  # file(COPY) keeps the time stamps and skips unchanged files, so a
  # reconfigure recompiles nothing.
  file(COPY ${top} DESTINATION ${dest})
  file(COPY ${inner} DESTINATION ${dest}/cpython)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows_pyconfig.h ${dest}/pyconfig.h COPYONLY)
  set(${out} ${dest} PARENT_SCOPE)
endfunction()

# libpython3.dll.a from the checked-in list, through a module-definition file
# written at configure time; made by the build with the toolchain's dlltool.
function(vtscn_python3_import_library out)
  set(def ${CMAKE_BINARY_DIR}/python-windows/python3.def)
  set(lib ${CMAKE_BINARY_DIR}/python-windows/libpython3.dll.a)
  vtscn_write_python3_def(${VTSCN_PYTHON3_ABI_LIST} ${def})
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
  endif()
  add_custom_command(OUTPUT ${lib}
                     COMMAND ${CMAKE_DLLTOOL} --dllname python3.dll --input-def ${def} --output-lib ${lib}
                     DEPENDS ${def}
                     COMMENT "Import library for python3.dll (stable ABI of CPython 3.8)"
                     VERBATIM)
  add_custom_target(vtscn_python3_implib DEPENDS ${lib})
  set(${out} ${lib} PARENT_SCOPE)
endfunction()

# <list> holds one name a line, data followed by DATA.
function(vtscn_write_python3_def list def)
  vtscn_read_name_list(${list} "^[A-Za-z_][A-Za-z0-9_]*( DATA)?$" "is neither a name nor a name followed by DATA"
                       entries)
  set(text "LIBRARY python3.dll\nEXPORTS\n")
  foreach(entry IN LISTS entries)
    string(APPEND text "    ${entry}\n")
  endforeach()
  # Rewritten only when the text changes, so that a reconfigure relinks nothing.
  file(CONFIGURE OUTPUT ${def} CONTENT "${text}" @ONLY)
endfunction()
