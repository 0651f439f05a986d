# Read by cpack (CPACK_PROJECT_CONFIG_FILE) when it makes the vesk package.
# The web module is carried inside the patcher and opened from memory, so
# dpkg-shlibdeps never sees it among the package's files: its libraries (Qt
# WebEngine and Qt Quick) are found here from the built module and added to
# the package's dependencies.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT VESK_WEB_MODULE)
    return()
endif()
if(NOT EXISTS "${VESK_WEB_MODULE}")
    message(FATAL_ERROR "the web module ${VESK_WEB_MODULE} is not built")
endif()
find_program(VESK_DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps insists on a debian/control in the folder it runs in.
set(work "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/web-module-shlibdeps")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND "${VESK_DPKG_SHLIBDEPS}" -O "${VESK_WEB_MODULE}"
    WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps of the web module failed: ${err}")
endif()
if(CPACK_DEBIAN_PATCHER_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_PATCHER_PACKAGE_DEPENDS ", ")
endif()
string(APPEND CPACK_DEBIAN_PATCHER_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
