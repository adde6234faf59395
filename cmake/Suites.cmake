# Names each suite to CTest. The target suite.NAME builds all that it needs.
get_property(suites GLOBAL PROPERTY KIVRA_SUITES)
foreach(suite ${suites})
  foreach(property FIXTURES RUN_OPTIONS PROGRAM SCRIPT)
    get_property(${property} TARGET suite.${suite} PROPERTY ${property})
  endforeach()

  add_dependencies(suite.${suite} image)
  foreach(fixture ${FIXTURES})
    _kivra_target_name(target ${fixture})
    add_dependencies(suite.${suite} ${target})
    get_property(options TARGET ${target} PROPERTY RUN_OPTIONS)
    list(PREPEND RUN_OPTIONS ${options})
  endforeach()

  if(SCRIPT)
    add_test(NAME ${suite} COMMAND python3 ${SCRIPT} --checked ${RUN_OPTIONS})
  else()
    add_test(NAME ${suite} COMMAND python3 -m harness --checked ${RUN_OPTIONS} -- ${PROGRAM})
  endif()
  set_tests_properties(${suite} PROPERTIES TIMEOUT 900
    ENVIRONMENT PYTHONPATH=${CMAKE_SOURCE_DIR}/tools:${CMAKE_SOURCE_DIR}/tests/host)
endforeach()
