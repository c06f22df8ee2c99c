# The direction of the tree: core/ builds on nothing of workers/ or gui/, and workers/ and utils/
# build on nothing of gui/, so the library below never reaches up into what builds on it; nothing
# outside gui/ includes Qt Widgets; and within gui/ only the window's own folder knows the main
# window: a view, a chart or a dialog is handed what it needs. Fails with every offending include
# named.
#   cmake -DROOT=<source tree> -P cmake/check_layering.cmake
if(NOT ROOT)
  message(FATAL_ERROR "check_layering: ROOT is not set")
endif()

set(offences "")
# exempt: a subfolder whose files may include what the rest of the folder may not.
function(check_folder folder forbidden)
  set(exempt "${ARGN}")
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    if(exempt AND file MATCHES "^${folder}/${exempt}/")
      continue()
    endif()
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
check_folder(gui "gui/window/main_window\\.h" window)

if(offences)
  list(JOIN offences "\n  " text)
  message(FATAL_ERROR "Includes against the direction of the tree:\n  ${text}")
endif()
