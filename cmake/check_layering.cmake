# The direction of the tree: core/ builds on nothing of workers/ or gui/, and workers/ and utils/
# build on nothing of gui/, so the library below never reaches up into what builds on it; and
# nothing outside gui/ includes Qt Widgets. Fails with every offending include named.
#   cmake -DROOT=<source tree> -P cmake/check_layering.cmake
if(NOT ROOT)
  message(FATAL_ERROR "check_layering: ROOT is not set")
endif()

set(offences "")
function(check_folder folder forbidden)
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*[\"<](${forbidden})([^\">]*)[\">]")
        list(APPEND offences "${file} includes ${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      endif()
    endforeach()
  endforeach()
  set(offences "${offences}" PARENT_SCOPE)
endfunction()

check_folder(core "gui/|workers/|QtWidgets/")
check_folder(workers "gui/|QtWidgets/")
check_folder(utils "gui/|QtWidgets/")

if(offences)
  list(JOIN offences "\n  " text)
  message(FATAL_ERROR "Includes against the direction of the tree:\n  ${text}")
endif()
