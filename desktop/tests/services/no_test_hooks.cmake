# Checks that the desktop objects of a release build hold neither the dialogs' test answers nor
# the automation mode, and (as a control) that the test build's library holds both.
#   cmake -DRELEASE=<objects;...> -DHOOKS=<library or empty> -P no_test_hooks.cmake
set(markers set_test_answer webkit_web_context_set_automation_allowed create-web-view)

function(has file marker out)
  file(STRINGS "${file}" found REGEX "${marker}")
  if(found)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

foreach(object IN LISTS RELEASE)
  foreach(marker IN LISTS markers)
    has("${object}" ${marker} found)
    if(found)
      message(FATAL_ERROR "the release object ${object} holds ${marker}")
    endif()
  endforeach()
endforeach()

if(HOOKS)
  foreach(marker IN LISTS markers)
    has("${HOOKS}" ${marker} found)
    if(NOT found)
      message(FATAL_ERROR "the test build's ${HOOKS} lacks ${marker}: the check would see nothing")
    endif()
  endforeach()
endif()
list(LENGTH RELEASE count)
message(STATUS "${count} release objects hold no test hooks")
