# engine_area(NAME SOURCES ... [DEPS ...]) makes the static library engine_<NAME>.
function(engine_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(engine_${name} STATIC ${A_SOURCES})
  target_include_directories(engine_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(engine_${name} PUBLIC Threads::Threads ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY ENGINE_AREA_TARGETS engine_${name})
endfunction()

# engine_test(NAME SOURCES ... [DEPS ...] [LABELS ...]) makes a GoogleTest executable and registers its cases.
function(engine_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${A_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS "${A_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
