# qx_library(<subsystem> SOURCES ... DEPENDS ...): the static library qx_<subsystem>,
# with src/ as its include root so headers are included as "value/value.h".
function(qx_library sub)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PUBLIC_LIBS" ${ARGN})
  add_library(qx_${sub} STATIC ${ARG_SOURCES})
  target_include_directories(qx_${sub} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qx_${sub} PUBLIC ${ARG_DEPENDS} ${ARG_PUBLIC_LIBS})
endfunction()

# qx_unit_test(<name> SOURCES ... DEPENDS ...): a GoogleTest binary registered with CTest.
function(qx_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # The headers a test file includes (GoogleTest, Asio, the subsystem's own)
  # cost more to compile than most test files themselves: compiled together.
  if(QX_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QX_UNITY_TESTS_BATCH})
    # A product source built into a test compiles on its own, as in its library.
    foreach(src IN LISTS ARG_SOURCES)
      if(src MATCHES "^${PROJECT_SOURCE_DIR}/src/")
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main Threads::Threads)
  # A hung case fails itself, not the run.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT 300)
endfunction()
