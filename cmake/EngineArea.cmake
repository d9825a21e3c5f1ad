# A source named here that does not exist is a configure error: a renamed or missing file must
# not quietly drop code or a test from the build.
function(engine_require_sources target)
  if(NOT ARGN)
    message(FATAL_ERROR "${target}: no sources")
  endif()
  foreach(s IN LISTS ARGN)
    get_source_file_property(generated ${s} GENERATED)
    if(generated)
      continue()  # made by the build
    endif()
    if(NOT EXISTS ${s} AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${s})
      message(FATAL_ERROR "${target}: source ${s} does not exist")
    endif()
  endforeach()
endfunction()

# engine_area(NAME SOURCES ... [DEPS ...]) makes the static library engine_<NAME>.
function(engine_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  engine_require_sources(engine_${name} ${A_SOURCES})
  add_library(engine_${name} STATIC ${A_SOURCES})
  target_include_directories(engine_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(engine_${name} PUBLIC Threads::Threads ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY ENGINE_AREA_TARGETS engine_${name})
endfunction()

# engine_test(NAME SOURCES ... [DEPS ...] [LABELS label]) makes a GoogleTest executable and registers its cases.
function(engine_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  engine_require_sources(${name} ${A_SOURCES})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${A_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # One label per test: the discovered tests' properties cannot carry a list.
  set(label "")
  if(A_LABELS)
    list(GET A_LABELS 0 label)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${label}" DISCOVERY_TIMEOUT 60)
endfunction()

# Adds every folder below this one that has a CMakeLists.txt (tests, tools, benchmarks).
function(engine_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d IN LISTS entries)
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

# engine_embed_file(VAR INPUT file SYMBOL name HEADER include NAMESPACE ns) makes, at build
# time, a source holding the file's bytes; VAR gets its path for a SOURCES list.
set(ENGINE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake)
function(engine_embed_file var)
  cmake_parse_arguments(A "" "INPUT;SYMBOL;HEADER;NAMESPACE" "" ${ARGN})
  if(NOT EXISTS ${A_INPUT})
    message(FATAL_ERROR "engine_embed_file: ${A_INPUT} does not exist")
  endif()
  get_filename_component(stem ${A_INPUT} NAME_WE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${stem}_embedded.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${A_INPUT} -DOUTPUT=${output} -DSYMBOL=${A_SYMBOL}
            -DHEADER=${A_HEADER} -DNAMESPACE=${A_NAMESPACE} -P ${ENGINE_EMBED_SCRIPT}
    DEPENDS ${A_INPUT} ${ENGINE_EMBED_SCRIPT}
    COMMENT "Embedding ${A_INPUT}" VERBATIM)
  set(${var} ${output} PARENT_SCOPE)
endfunction()
