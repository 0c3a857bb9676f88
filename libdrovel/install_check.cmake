# Installs the build into a scratch prefix, moves the installed tree elsewhere
# and runs the installed programs: they must load libdrovel.so through their
# own run path, not the build tree's.
#   cmake -DBUILD=<build dir> -DLIBDIR=<lib dir> [-DEXTERNAL=<path>] -P install_check.cmake
set(root ${BUILD}/install-check)
file(REMOVE_RECURSE ${root})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${root}/first
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
file(RENAME ${root}/first ${root}/moved)
set(ENV{LD_LIBRARY_PATH} "")

if(EXTERNAL)
  file(REAL_PATH ${EXTERNAL} want)
else()
  file(REAL_PATH ${root}/moved/${LIBDIR}/libdrovel.so want)
endif()
foreach(prog quarnelmigrate whisper2quarnel)
  execute_process(COMMAND ldd ${root}/moved/bin/${prog} OUTPUT_VARIABLE deps RESULT_VARIABLE rc)
  set(got "")
  if(rc EQUAL 0 AND deps MATCHES "libdrovel[^ ]* => ([^ ]+) ")
    file(REAL_PATH ${CMAKE_MATCH_1} got)
  endif()
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${prog} does not load ${want}:\n${deps}")
  endif()
endforeach()

execute_process(COMMAND ${root}/moved/bin/whisper2quarnel RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installed whisper2quarnel exited with ${rc}")
endif()
file(REMOVE_RECURSE ${root})
