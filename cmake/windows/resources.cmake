# The Windows packaging of every .exe we ship: manifest, icon group and version block (packaging/windows/), and
# an Authenticode signature when a key and certificate are given.
set(KOLVIA_COMPANY_NAME "Kolvia" CACHE STRING "CompanyName in the version block of the .exe files")
set(KOLVIA_LEGAL_COPYRIGHT "Copyright (C) 2026 Kolvia" CACHE STRING "LegalCopyright in the version block")
set(KOLVIA_SIGNING_CERT "" CACHE FILEPATH "PEM certificate (with its chain) that signs the .exe files; empty: unsigned")
set(KOLVIA_SIGNING_KEY "" CACHE FILEPATH "PEM private key of KOLVIA_SIGNING_CERT")

enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(out ${CMAKE_BINARY_DIR}/windows-resources)

# Six PNG images, RGB on the tile's own dark colour, in one .ico file that windres turns into the icon group.
set(pngs "")
foreach(size 256 128 64 48 32 16)
  set(png ${out}/icon-${size}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${RSVG_CONVERT} --background-color=\#15181e --width=${size} --height=${size} --output=${png}
            ${packaging}/kolvia-finder.svg
    DEPENDS ${packaging}/kolvia-finder.svg
    VERBATIM)
  list(APPEND pngs ${png})
endforeach()
set(KOLVIA_RC_ICON ${out}/kolvia-finder.ico)
add_custom_command(OUTPUT ${KOLVIA_RC_ICON}
  COMMAND Python3::Interpreter ${packaging}/windows/make_icon.py ${KOLVIA_RC_ICON} ${pngs}
  DEPENDS ${pngs} ${packaging}/windows/make_icon.py
  VERBATIM)
add_custom_target(kolvia_windows_icon DEPENDS ${KOLVIA_RC_ICON})

set(KOLVIA_RC_MANIFEST ${out}/kolvia-finder.manifest)
configure_file(${packaging}/windows/kolvia-finder.manifest.in ${KOLVIA_RC_MANIFEST} @ONLY)
set(KOLVIA_RC_FILE ${out}/resources.rc)
configure_file(${packaging}/windows/resources.rc.in ${KOLVIA_RC_FILE} @ONLY)
set_source_files_properties(${KOLVIA_RC_FILE} PROPERTIES OBJECT_DEPENDS "${KOLVIA_RC_ICON};${KOLVIA_RC_MANIFEST}")

if(KOLVIA_SIGNING_CERT OR KOLVIA_SIGNING_KEY)
  if(NOT EXISTS "${KOLVIA_SIGNING_CERT}" OR NOT EXISTS "${KOLVIA_SIGNING_KEY}")
    message(FATAL_ERROR "KOLVIA_SIGNING_CERT and KOLVIA_SIGNING_KEY must both name PEM files")
  endif()
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
endif()

# kolvia_windows_executable(target): gives target the resources, and signs it after each link when a key and
# certificate are set.
function(kolvia_windows_executable target)
  target_sources(${target} PRIVATE ${KOLVIA_RC_FILE})
  add_dependencies(${target} kolvia_windows_icon)
  # Windows 7 (6.1) is the oldest system the manifest names.
  target_link_options(${target} PRIVATE -Wl,--major-os-version,6 -Wl,--minor-os-version,1
                      -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1)
  if(KOLVIA_SIGNING_CERT)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${OSSLSIGNCODE} sign -certs ${KOLVIA_SIGNING_CERT} -key ${KOLVIA_SIGNING_KEY} -h sha256
              -n "Kolvia Finder" -in $<TARGET_FILE:${target}> -out $<TARGET_FILE:${target}>.signed
      COMMAND ${CMAKE_COMMAND} -E rename $<TARGET_FILE:${target}>.signed $<TARGET_FILE:${target}>
      COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
      VERBATIM)
  endif()
endfunction()
