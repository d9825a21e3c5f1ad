# The Windows build (engine.dll for i686, with cmake/mingw-i686.cmake): libraries built by
# deps/build-mingw-deps.sh, GoogleTest from Debian's source, tests run through Wine.

set(ENGINE_MINGW_DEPS ${PROJECT_BINARY_DIR}/mingw-deps/prefix CACHE PATH
    "install prefix of FFmpeg and Opus built for mingw")
if(NOT EXISTS ${ENGINE_MINGW_DEPS}/lib/pkgconfig/libavcodec.pc)
  message(FATAL_ERROR "FFmpeg and Opus for mingw are missing: run "
                      "deps/build-mingw-deps.sh ${PROJECT_BINARY_DIR}/mingw-deps")
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${ENGINE_MINGW_DEPS}/lib/pkgconfig)
list(APPEND CMAKE_FIND_ROOT_PATH ${ENGINE_MINGW_DEPS})
set(ENV{PKG_CONFIG_PATH} "")
# The prefix is found from where the .pc files lie, so a moved cache still works.
set(PKG_CONFIG_ARGN --define-prefix)

# Windows 7 and later; no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX)
# The C99 printf family (%zu and friends), as the POSIX build has it.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)

# libusbmuxd is not built for Windows: a stand-in answers as a machine without usbmuxd.
add_library(engine_usbmuxd_absent STATIC ${PROJECT_SOURCE_DIR}/src/common/platform/usbmux/usbmuxd_absent.cpp)
target_include_directories(engine_usbmuxd_absent PUBLIC ${PROJECT_SOURCE_DIR}/src/common/platform/usbmux/absent)
add_library(PkgConfig::USBMUXD ALIAS engine_usbmuxd_absent)

# Test programs run through Wine, quiet, in the prefix of this build; DLLs of the libraries
# are found beside them.
set(ENGINE_WINEPREFIX ${PROJECT_BINARY_DIR}/wine-prefix CACHE PATH "Wine prefix of the test runs")
# One program without arguments: test discovery does not keep an emulator's arguments apart.
file(WRITE ${PROJECT_BINARY_DIR}/wine-run
     "#!/bin/sh\nexec '${PROJECT_SOURCE_DIR}/scripts/wine-run.sh' '${ENGINE_WINEPREFIX}' '${ENGINE_MINGW_DEPS}/bin' \"$@\"\n")
file(CHMOD ${PROJECT_BINARY_DIR}/wine-run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# The Linux tools and benchmarks are not part of this build; the tests use Debian's GoogleTest
# source when it is there.
macro(engine_windows_options)
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(engine_gtest_source ON)
  else()
    set(engine_gtest_source OFF)
  endif()
  option(BUILD_TESTING "Build the Windows tests (GoogleTest from /usr/src/googletest)" ${engine_gtest_source})
  if(BUILD_TESTING)
    enable_testing()
    engine_windows_gtest()
    include(GoogleTest)
  endif()
endmacro()

macro(engine_windows_gtest)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t IN ITEMS gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -Wno-error)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endmacro()

# engine.dll exports exactly what src/api/engine.def names.
function(engine_windows_library target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/api/engine.def)
  target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME engine
                        LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/api/engine.def)
endfunction()

# engine.dll loads the DLLs of FFmpeg and Opus: they are installed beside it.
function(engine_windows_install_libraries)
  include(GNUInstallDirs)
  set(dlls "")
  foreach(pattern IN ITEMS avcodec-*.dll avutil-*.dll swscale-*.dll libopus-*.dll)
    file(GLOB found ${ENGINE_MINGW_DEPS}/bin/${pattern})
    list(LENGTH found n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "expected one ${pattern} in ${ENGINE_MINGW_DEPS}/bin, found: ${found}")
    endif()
    list(APPEND dlls ${found})
  endforeach()
  install(FILES ${dlls} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT engine)
endfunction()

function(engine_windows_targets)
  engine_windows_install_libraries()
  # The system libraries of the platform services.
  target_link_libraries(engine_common PUBLIC ws2_32 iphlpapi ole32 oleaut32 strmiids ksguid uuid
                        user32 gdi32 advapi32)
  if(BUILD_TESTING AND EXISTS ${PROJECT_SOURCE_DIR}/tests/windows/CMakeLists.txt)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${PROJECT_BINARY_DIR}/tests/windows)
  endif()
  # The Windows test world: the host tool, the camera side, the stand-ins for adb, Bonjour
  # and the microphone, and the end-to-end cases under Wine.
  foreach(d IN ITEMS tools/host tools/win-camera tools/win-fakes tools/win-device tests/wine)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${d} ${PROJECT_BINARY_DIR}/${d})
  endforeach()
endfunction()
