# SPDX-License-Identifier: MIT
# What `cmake --install` puts where, and the Debian package made of it
# (`cpack -G DEB` in the build folder). Only the two programs, their docs and
# the Python client are installed: nothing the tests or benchmarks use.

# Helpers a desktop app starts, not commands for people: libexec.
install(TARGETS tolvex-capture tolvex-callwatch
  RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tolvex)

install(FILES README.md LICENSE docs/architecture.md docs/protocol.schema.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The reference client; a parent app written in Python puts this folder on its
# path, and the client finds the programs from there (../../../libexec/tolvex).
install(FILES clients/python/tolvex_client.py DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvex/python)

# Man pages, compressed as Debian installs them.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(TOLVEX_MAN_PAGES)
foreach(page tolvex-capture.1 tolvex-callwatch.1)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
  set(packed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${packed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${packed}
    DEPENDS ${source}
    COMMENT "Compressing ${page}")
  list(APPEND TOLVEX_MAN_PAGES ${packed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${TOLVEX_MAN_PAGES})
install(FILES ${TOLVEX_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VENDOR "The tolvex authors")
set(CPACK_PACKAGE_CONTACT "The tolvex authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "meeting capture and call-watch helpers for desktop apps")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "tolvex-capture records the microphone and the system audio and merges them into one WAV; "
  "tolvex-callwatch reports which apps capture the microphone. Both are started by a desktop app "
  "and speak JSON lines (PulseAudio, or PipeWire through its PulseAudio server).")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tolvex_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Runtime dependencies from the libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
