# The Debian package, made by CPack from the install rules: kolvia-finder_<version>_amd64.deb with the window
# program, kolvia-finder-cli, the page's program for kolvia-finder --browser and --serve (in libexec), the desktop
# entry, the icons, the AppStream metadata, the manual pages and the shell completions, under /usr. Build it with the package preset (an optimised build without tests):
#   cmake --preset package && cmake --build --preset package
# The device simulator and the release server are not in it: they are fixtures of the tests, built with them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolvia-finder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kolvia)
set(CPACK_PACKAGE_CONTACT ${KOLVIA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find and update Kolvia devices on the local network")
# Lines of the long description stay under 80 columns, as Debian's policy asks; CPack indents them.
set(CPACK_PACKAGE_DESCRIPTION [[
Kolvia Finder scans local IPv4 subnets for Kolvia network devices of the
types Lumox and Halvo, which it recognises on TCP port 22, and reads each
device's MAC address, software version and host name over JSON-RPC. It
compares every version with the newest release on the maker's release server
and sends a release to a device on request.

The package holds the window program, kolvia-finder, and kolvia-finder-cli,
which runs the same operations from a terminal or a script: scans of several
subnets with CSV or JSON output, saved scans and what changed since, and
updates of many devices at once. The window can also be shown in a web
browser, or served on 127.0.0.1 to a browser elsewhere through an SSH tunnel.

Fast scans of large subnets on the machine's own links need the capability
CAP_NET_RAW, which the package does not grant; kolvia-finder-cli(1) says how
an administrator can.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KOLVIA_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KOLVIA_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies of every program in the package, kolvia-finder-browser in libexec included.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kolvia-finder --browser and --serve: the page's open-URL call and the browser of last resort are xdg-open;
# Chromium shows the page as an app window of its own.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS chromium)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories in the package are 0755 whatever the build machine's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
