# The libraries of the Windows build, under the names the Linux build gets from find_package and pkg-config, so
# the packages' CMakeLists.txt files link the same targets on both. Everything is linked statically: the .exe
# files need no DLL beside them. KOLVIA_WINDOWS_DEPS is the folder scripts/windows-deps filled; the mingw-w64
# packages (libgcrypt, libgpg-error) live in the toolchain's own folder.
if(NOT KOLVIA_WINDOWS_DEPS OR NOT EXISTS "${KOLVIA_WINDOWS_DEPS}/stamps/curl")
  message(FATAL_ERROR "KOLVIA_WINDOWS_DEPS does not name a finished dependency build; run scripts/build-windows")
endif()
set(deps "${KOLVIA_WINDOWS_DEPS}")
set(mingw /usr/x86_64-w64-mingw32)

function(kolvia_imported_library name)
  cmake_parse_arguments(arg "" "" "LIBRARIES;DEFINITIONS;LINK" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${deps}/include"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINITIONS}"
    INTERFACE_LINK_LIBRARIES "${arg_LIBRARIES};${arg_LINK}")
endfunction()

kolvia_imported_library(fmt::fmt LIBRARIES ${deps}/lib/libfmt.a)
# Header-only: copied from Debian's package by scripts/windows-deps.
kolvia_imported_library(nlohmann_json::nlohmann_json)
kolvia_imported_library(PkgConfig::HTTPLIB DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT _WIN32_WINNT=0x0A00
  LINK PkgConfig::OPENSSL ws2_32 crypt32)
# The same header without TLS, for the program's own server on 127.0.0.1 (browser/): no OpenSSL in the program.
# A test executable links one form or the other, never both: their classes differ.
kolvia_imported_library(kolvia::httplib_plain DEFINITIONS _WIN32_WINNT=0x0A00 LINK ws2_32)

kolvia_imported_library(PkgConfig::LIBGCRYPT
  LIBRARIES ${mingw}/lib/libgcrypt.a ${mingw}/lib/libgpg-error.a LINK ws2_32)
kolvia_imported_library(PkgConfig::CURL DEFINITIONS CURL_STATICLIB
  LIBRARIES ${deps}/lib/libcurl.a LINK ws2_32 crypt32 bcrypt secur32 advapi32 normaliz wldap32 iphlpapi)
kolvia_imported_library(PkgConfig::RE2 LIBRARIES ${deps}/lib/libre2.a)
kolvia_imported_library(PkgConfig::LIBSSH DEFINITIONS LIBSSH_STATIC
  LIBRARIES ${deps}/lib/libssh.a LINK PkgConfig::LIBGCRYPT ws2_32 iphlpapi)
# For the test helpers only (throwaway certificates, HTTPS test servers); the program has no OpenSSL.
kolvia_imported_library(PkgConfig::OPENSSL LIBRARIES ${deps}/lib/libssl.a ${deps}/lib/libcrypto.a LINK ws2_32 crypt32)
add_library(OpenSSL::SSL ALIAS PkgConfig::OPENSSL)
add_library(OpenSSL::Crypto ALIAS PkgConfig::OPENSSL)

if(KOLVIA_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED PATHS "${deps}" NO_DEFAULT_PATH)
endif()
