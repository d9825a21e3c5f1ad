# Debian packages of the library, its -dev files, the device daemon and the application, made by
# `cpack -G DEB` in a build configured with -DENGINE_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/package-check.sh). Dependencies come from the binaries (dpkg-shlibdeps).
include(GNUInstallDirs)
set(ENGINE_DEB_RELEASE 1)
set(ENGINE_DEB_VERSION "${PROJECT_VERSION}-${ENGINE_DEB_RELEASE}")
set(ENGINE_DEB_MAINTAINER "Engine developers <engine@tovek.org>")

# Each package carries its copyright, changelog and (for programs) manual pages.
set(docs ${CMAKE_BINARY_DIR}/packaging)
string(TIMESTAMP ENGINE_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
function(engine_deb_docs component package)
  set(PACKAGE ${package})
  set(VERSION ${ENGINE_DEB_VERSION})
  set(MAINTAINER ${ENGINE_DEB_MAINTAINER})
  set(DATE ${ENGINE_DEB_DATE})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${docs}/${package}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${docs}/${package}/changelog.Debian.gz
    COMMAND gzip -9nc ${docs}/${package}/changelog.Debian > ${docs}/${package}/changelog.Debian.gz
    DEPENDS ${docs}/${package}/changelog.Debian VERBATIM)
  set_property(GLOBAL APPEND PROPERTY ENGINE_DEB_FILES ${docs}/${package}/changelog.Debian.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${docs}/${package}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  # The lintian warnings that stay, each with its reason.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/${package}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
endfunction()
function(engine_deb_manpage component page)
  add_custom_command(OUTPUT ${docs}/${page}.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/${page} > ${docs}/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${page} VERBATIM)
  set_property(GLOBAL APPEND PROPERTY ENGINE_DEB_FILES ${docs}/${page}.gz)
  install(FILES ${docs}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
engine_deb_docs(engine libengine1)
engine_deb_docs(dev libengine-dev)
engine_deb_docs(devices tovek-devices)
engine_deb_docs(app tovek-webcam)
engine_deb_manpage(devices tovek-devices.1)
engine_deb_manpage(app tovek-webcam.1)
get_property(deb_files GLOBAL PROPERTY ENGINE_DEB_FILES)
add_custom_target(engine_deb_docs ALL DEPENDS ${deb_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME engine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Engine developers")
set(CPACK_PACKAGE_CONTACT ${ENGINE_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ENGINE_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ENGINE_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger for the package that holds the shared library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The install scripts see the real prefix (the daemon's unit names its program's path).
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL engine dev devices app)

set(CPACK_DEBIAN_ENGINE_PACKAGE_NAME libengine1)
set(CPACK_DEBIAN_ENGINE_PACKAGE_SECTION libs)
# The ldconfig trigger instead of the ldconfig calls CPack writes into postinst and postrm.
set(CPACK_DEBIAN_ENGINE_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/libengine1/triggers
    ${PROJECT_SOURCE_DIR}/packaging/libengine1/postinst ${PROJECT_SOURCE_DIR}/packaging/libengine1/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_ENGINE_DESCRIPTION "phones as webcams and microphones (library)
The engine finds phones on the network and over USB, streams one
phone per slot, decodes its video and sound and feeds the virtual
camera and microphone of the device daemon. This package holds the
shared library libengine.so.1.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libengine-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libengine1 (= ${ENGINE_DEB_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "phones as webcams and microphones (development files)
The header engine/engine_api.h, the pkg-config file engine.pc and
the link libengine.so for building hosts of the engine library.")

set(CPACK_DEBIAN_DEVICES_PACKAGE_NAME tovek-devices)
set(CPACK_DEBIAN_DEVICES_PACKAGE_SECTION video)
set(CPACK_DEBIAN_DEVICES_PACKAGE_RECOMMENDS "pipewire")
set(CPACK_COMPONENT_DEVICES_DESCRIPTION "virtual cameras and microphones for phone webcams
The device daemon tovek-devices serves the engine's virtual cameras
and microphones and hands them on to PipeWire and v4l2loopback. It
comes with a systemd user unit: systemctl --user enable --now
tovek-devices.")

set(CPACK_DEBIAN_APP_PACKAGE_NAME tovek-webcam)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION video)
# The application loads the library at run time, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "libengine1 (= ${ENGINE_DEB_VERSION})")
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "tovek-devices (= ${ENGINE_DEB_VERSION}), pipewire-bin")
set(CPACK_COMPONENT_APP_DESCRIPTION "use a phone as webcam and microphone
The desktop application lists the phones found, streams the chosen
one as the virtual camera and microphone, shows a live preview, asks
for a phone's passcode and keeps running in the tray.")

include(CPack)
