# Installing the desktop application and packaging it as a .deb.
#
# Installed under the prefix: the executable, a desktop entry and an AppStream metainfo file
# named after the application identifier, and the icons in the hicolor theme, rendered from the
# same picture as the window icon. CPack builds quorvel-desktop_<version>_<arch>.deb with the
# dependencies that dpkg-shlibdeps finds for the libraries actually linked.
include(GNUInstallDirs)

# The application's fixed facts have one home, the core's configuration header.
file(READ ${CMAKE_SOURCE_DIR}/src/app/config.hpp config_header)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/config.hpp)
foreach(pair IN ITEMS ProductName:PRODUCT_NAME Version:VERSION Identifier:IDENTIFIER
                      Description:DESCRIPTION)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 key)
  list(GET pair 1 var)
  if(NOT config_header MATCHES "k${key} = \"([^\"]*)\"")
    message(FATAL_ERROR "src/app/config.hpp defines no k${key}")
  endif()
  set(QUORVEL_${var} ${CMAKE_MATCH_1})
endforeach()
if(NOT QUORVEL_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "project version ${PROJECT_VERSION} differs from the application's "
                      "version ${QUORVEL_VERSION}")
endif()
set(QUORVEL_EXECUTABLE quorvel-desktop)

set(QUORVEL_DESKTOP_ENTRY ${CMAKE_BINARY_DIR}/${QUORVEL_IDENTIFIER}.desktop)
set(QUORVEL_METAINFO ${CMAKE_BINARY_DIR}/${QUORVEL_IDENTIFIER}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/config/linux/app.desktop.in ${QUORVEL_DESKTOP_ENTRY} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/config/linux/app.metainfo.xml.in ${QUORVEL_METAINFO} @ONLY)

install(TARGETS quorvel-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
install(FILES ${QUORVEL_DESKTOP_ENTRY}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(FILES ${QUORVEL_METAINFO}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
foreach(size_name IN LISTS QUORVEL_ICONS)
  string(REPLACE ":" ";" pair ${size_name})
  list(GET pair 0 px)
  list(GET pair 1 name)
  install(FILES ${QUORVEL_ICON_DIR}/${name}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${px}x${px}/apps
          RENAME ${QUORVEL_IDENTIFIER}.png COMPONENT desktop)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel-desktop)
set(CPACK_PACKAGE_VERSION ${QUORVEL_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${QUORVEL_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only this component goes into the package, whatever else a dependency's build may install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};desktop;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel desktop team <desktop@quorvel.cloud>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not a library, so dpkg-shlibdeps cannot see it: the portal client trusts the Mozilla roots
# that this package ships (/usr/share/ca-certificates/mozilla).
set(CPACK_DEBIAN_PACKAGE_DEPENDS ca-certificates)
# The page is Chinese text: without a font that has CJK glyphs it shows empty boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei | fonts-noto-cjk")
include(CPack)
