# Installing and the Debian package. Included at the end of the top-level
# CMakeLists.txt, once every target is defined.

include(GNUInstallDirs)

# The program goes to <prefix>/bin. The optical helper, which the program
# starts itself and nobody runs by hand, goes to
# <prefix>/libexec/talvenmar-archive/: the program looks for it there, relative
# to its own location, so the two directories must stay siblings.
install(TARGETS talvenmar-archive talvenmar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET talvenmar-archive-optical)
  install(TARGETS talvenmar-archive-optical
          RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/talvenmar-archive)
endif()

# Manual pages are installed compressed (gzip -9n, as Debian's policy asks),
# made in the build tree from their source in docs/.
find_program(TALVENMAR_GZIP gzip REQUIRED)
function(talvenmar_install_compressed source destination)
  get_filename_component(name ${source} NAME)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/compressed/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/compressed
    COMMAND ${TALVENMAR_GZIP} -9nc ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing ${name}")
  string(MAKE_C_IDENTIFIER ${name} target)
  add_custom_target(compress_${target} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${destination})
endfunction()
# A manual page docs/NAME.SECTION goes to <prefix>/share/man/manSECTION/.
function(talvenmar_install_man_page source)
  string(REGEX MATCH "[0-9]$" section ${source})
  talvenmar_install_compressed(${CMAKE_CURRENT_SOURCE_DIR}/${source}
                               ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

talvenmar_install_man_page(docs/talvenmar-archive.1)
talvenmar_install_man_page(docs/talvenmar.1)
# talvenmar's bash completion, where bash-completion loads it on demand.
install(FILES docs/talvenmar.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME talvenmar)
# The copyright and the changelog go where Debian's tools look for them:
# <prefix>/share/doc/talvenmar-archive/.
install(FILES docs/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
talvenmar_install_compressed(${CMAKE_CURRENT_SOURCE_DIR}/docs/changelog ${CMAKE_INSTALL_DOCDIR})

# The service's systemd unit, where systemd looks for those of packages
# (<prefix>/lib/systemd/system: /usr/lib/systemd/system for the package).
install(FILES packaging/talvenmar.service DESTINATION lib/systemd/system)

set(TALVENMAR_PACKAGE_MAINTAINER
    "talvenmar-archive maintainers <maintainers@talvenmar-archive.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvenmar-archive)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TALVENMAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hash-chained document chronicle with proof and seal engines")
set(CPACK_PACKAGE_DESCRIPTION
    "talvenmar-archive keeps an append-only, hash-chained chronicle of documents\n"
    "and drives a set of record-keeping and proof engines around it:\n"
    "deduplication, solvency proofs, signatures and time stamps, a cold vault,\n"
    "and optical frames that carry a payload across an air gap as QR codes.\n"
    "It also serves its operations to agents over JSON-RPC on standard input\n"
    "and output, and to clients over HTTP as a system service.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are what dpkg-shlibdeps reads from the installed
# executables. The program itself is linked statically (libcrypto and
# libdeflate included) and needs no shared library; the optical helper's
# libraries (libqrencode, zxing-cpp, libpng, libjpeg, the C++ runtime) are
# found this way.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The service's system user is made when the package is configured.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
                                       ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(TALVENMAR_TESTS)
  # Builds the package, installs it on this machine with apt-get, runs the
  # installed program and removes the package again; as root only.
  add_test(NAME package_install
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_install_test.sh
            ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${PROJECT_VERSION}
            $<TARGET_FILE:talvenmar-archive>
            $<IF:$<TARGET_EXISTS:talvenmar-archive-optical>,with-optical,without-optical>
            ${CMAKE_COMMAND})
  set_tests_properties(package_install PROPERTIES RUN_SERIAL ON SKIP_RETURN_CODE 77 TIMEOUT 900)

  # The package as lintian sees it; builds it in a scratch directory only.
  talvenmar_independent_check(NAME package_lintian WHAT "lintian and dpkg-dev"
    INSTALL "apt-get install lintian dpkg-dev"
    NEEDS lintian dpkg-deb dpkg-shlibdeps
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_lintian_test.sh ${CMAKE_CPACK_COMMAND}
            ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${PROJECT_VERSION})
  set_tests_properties(package_lintian PROPERTIES TIMEOUT 300)
endif()
