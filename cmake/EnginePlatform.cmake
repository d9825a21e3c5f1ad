# Every platform service has a POSIX file X.cpp and, where Windows differs, a twin X_win32.cpp
# beside it behind the same header. The areas list the POSIX names; this picks the twins.

# POSIX-only helpers with no counterpart on Windows (the kernel objects need none).
set(ENGINE_POSIX_ONLY_SOURCES
  common/platform/ipc/device_folder_lock.cpp
  common/platform/ipc/device_server.cpp
  common/platform/ipc/ipc_name.cpp
  common/platform/ipc/shm_object.cpp
  common/platform/ipc/socket_io.cpp)

# Returns in out the sources of the list as this platform builds them.
function(engine_platform_list out)
  set(result "")
  foreach(s IN LISTS ARGN)
    get_filename_component(abs ${s} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${abs})
    string(REGEX MATCH "_win32\\.cpp$" is_twin "${abs}")
    if(NOT WIN32)
      if(NOT is_twin)
        list(APPEND result ${s})
      endif()
      continue()
    endif()
    if(is_twin)
      continue()  # taken in place of its POSIX file below
    endif()
    string(REGEX REPLACE "\\.cpp$" "_win32.cpp" twin "${abs}")
    if(EXISTS ${twin})
      list(APPEND result ${twin})
    elseif(NOT rel IN_LIST ENGINE_POSIX_ONLY_SOURCES)
      list(APPEND result ${s})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Rewrites the sources of every area library.
function(engine_pick_platform_sources)
  get_property(targets GLOBAL PROPERTY ENGINE_AREA_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(absolute "")
    foreach(s IN LISTS sources)
      if(IS_ABSOLUTE ${s})
        list(APPEND absolute ${s})
      else()
        list(APPEND absolute ${dir}/${s})
      endif()
    endforeach()
    engine_platform_list(picked ${absolute})
    set_property(TARGET ${t} PROPERTY SOURCES ${picked})
  endforeach()
endfunction()
