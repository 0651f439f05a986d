# The Debian packages "make package" builds with CPack. One component per
# tree: the tool from a tree configured with -DVESK_WITH_QT=OFF, so nothing
# of Qt can reach its dependencies, and the patcher from a Qt tree. The
# libraries each needs are found by dpkg-shlibdeps from the built programs.
set(VESK_PACKAGE_MAINTAINER "vesk maintainers <vesk@localhost>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vesk")
set(CPACK_PACKAGE_CONTACT "${VESK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CompressManPages.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # name_version_arch.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vesk-tool)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "command-line tool of the vesk game patcher\n\
Builds and checks what an operator publishes for the vesk patcher:\n\
GRF and THOR archives, patch lists, remote configurations, signatures\n\
and skins. Needs no Qt; its skin commands use vesk-tool-skin from the\n\
vesk package.")
# The skin commands run vesk-tool-skin, which needs Qt and so ships with the patcher.
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS vesk)

set(CPACK_DEBIAN_PATCHER_PACKAGE_NAME vesk)
set(CPACK_DEBIAN_PATCHER_PACKAGE_SECTION games)
set(CPACK_COMPONENT_PATCHER_DESCRIPTION
    "customizable game patcher and launcher\n\
Downloads and applies a game's patches from the operator's servers,\n\
shows the operator's notice page and skin, and starts the game client.")
# Loaded at run time, so dpkg-shlibdeps cannot see them: the media backend
# that plays the skin's sounds, and a font for the window's text.
set(CPACK_DEBIAN_PATCHER_PACKAGE_RECOMMENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, fonts-dejavu-core")
set(CPACK_DEBIAN_PATCHER_PACKAGE_SUGGESTS vesk-tool)

if(VESK_WITH_QT)
    set(CPACK_COMPONENTS_ALL patcher)
    # The dependencies of the web module the patcher carries inside it.
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackModuleDepends.cmake)
    file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
        CONTENT "set(VESK_WEB_MODULE \"$<TARGET_FILE:vesk_web>\")
include(\"${CMAKE_CURRENT_LIST_DIR}/ModuleDepends.cmake\")
")
else()
    set(CPACK_COMPONENTS_ALL tool)
endif()

include(CPack)
