# What the Debian package holds besides the program (installed by src/app): the AppStream
# metadata, the manual pages, the copyright and changelog, and the engines' script, which each
# user runs as quorumledger-engines to install the engines for themselves. `cpack -G DEB` in a
# release build (scripts/package) makes quorumledger_<version>_amd64.deb, with its dependencies
# computed from the binary by dpkg-shlibdeps.
include(GNUInstallDirs)

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_gen ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_gen})
configure_file(${_pkg}/org.quorumledger.QuorumLedger.metainfo.xml
               ${_gen}/org.quorumledger.QuorumLedger.metainfo.xml @ONLY)
configure_file(${_pkg}/quorumledger.1 ${_gen}/quorumledger.1 @ONLY)
configure_file(${_pkg}/changelog ${_gen}/changelog @ONLY)
file(WRITE ${_gen}/quorumledger-engines.1 ".so man1/quorumledger.1\n")

# Compressed as Debian wants them: gzip -9n (no name or time stamp, so builds are repeatable).
set(_compressed)
foreach(_file quorumledger.1 quorumledger-engines.1 changelog)
    add_custom_command(OUTPUT ${_gen}/${_file}.gz
        COMMAND gzip -9nc ${_gen}/${_file} > ${_gen}/${_file}.gz
        DEPENDS ${_gen}/${_file} VERBATIM)
    list(APPEND _compressed ${_gen}/${_file}.gz)
endforeach()
add_custom_target(ql_package_docs ALL DEPENDS ${_compressed})

install(FILES ${_gen}/org.quorumledger.QuorumLedger.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_gen}/quorumledger.1.gz ${_gen}/quorumledger-engines.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorumledger)
install(FILES ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorumledger)
install(PROGRAMS ${_pkg}/quorumledger-engines DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/engines DESTINATION ${CMAKE_INSTALL_DATADIR}/quorumledger)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/engines-install ${PROJECT_SOURCE_DIR}/scripts/engines-units
        ${PROJECT_SOURCE_DIR}/scripts/engines-probe.py ${PROJECT_SOURCE_DIR}/scripts/engines-speech.py
        ${PROJECT_SOURCE_DIR}/scripts/engines-constraints.txt
        ${PROJECT_SOURCE_DIR}/scripts/engines-models.sha256
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorumledger)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorumledger)
set(CPACK_PACKAGE_VENDOR "quorumLedger developers")
set(CPACK_PACKAGE_CONTACT "quorumLedger developers <developers@quorumledger.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "meeting recorder with on-device transcripts and minutes")
# The summary above is the synopsis; this is the extended description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "quorumLedger sits in the system tray. One press records the microphone and\n\
the mixed system output of a call into two lossless files. When recording\n\
stops, both files are transcribed on this computer and a local language model\n\
writes structured minutes. Nothing leaves the machine.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so dpkg-shlibdeps cannot see them: the SQLite driver of Qt SQL, the SVG
# icon engine, and the English speech model.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite, libqt6svg6, pocketsphinx-en-us")
# The engines' script builds a Python environment and checks engines with curl.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-venv, curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
