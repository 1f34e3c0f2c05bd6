# The CPython versions the suite has run on. A build for any other stops here rather than
# make a module that nothing has tested there.
set(LUMDEX_TESTED_PYTHONS 3.13 3.14 3.15)

function(lumdex_check_python_version version)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" minor "${version}")
  if(NOT minor IN_LIST LUMDEX_TESTED_PYTHONS)
    message(FATAL_ERROR "lumdex is tested on CPython 3.13, 3.14 and 3.15 (and the free-threaded "
                        "3.13t and 3.14t), not on CPython ${version}")
  endif()
endfunction()
