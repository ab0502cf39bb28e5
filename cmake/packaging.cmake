# Installation and the Debian package of the real (cuda) build:
#
#   cmake --install build/cuda                   the files below, under the
#                                                preset's prefix /usr
#   cpack --config build/cuda/CPackConfig.cmake  build/cuda/package/
#                                                brackwyn-zelk_<version>_<arch>.deb
#
# Installed: the program, its manual page, the README, copyright and changelog
# as documentation, the systemd unit, and the unit's environment file (root
# only, mode 0600, a conffile). The packaging sources are in packaging/.
#
# Only a release cuda build is installed. The other presets pin the developer
# lane to a sandbox pool on this machine and trust the tests' throwaway CA; no
# such binary may reach a rig, so they get no install rules at all.
if(NOT ZELK_GPU_BUILD STREQUAL "cuda")
  return()
endif()
if(ZELK_SANDBOX_DEVELOPER_PORT_OVERRIDE OR NOT ZELK_EXTRA_CA_FILE STREQUAL "")
  message(STATUS "No install rules: this cuda build has sandbox settings")
  return()
endif()

include(GNUInstallDirs)

set(zelk_pkg_src ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(zelk_pkg_out ${CMAKE_BINARY_DIR}/packaging)
set(zelk_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/brackwyn-zelk)
# /etc for the prefix /usr, <prefix>/etc otherwise (GNUInstallDirs); systemd
# reads units from /usr/lib/systemd/system and /usr/local/lib/systemd/system.
set(zelk_env_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/brackwyn-zelk)
set(zelk_unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)

# The values the packaging sources refer to.
set(ZELK_ENV_FILE ${zelk_env_dir}/brackwyn-zelk.env)
set(ZELK_CONFIG_FILE ${zelk_env_dir}/config.toml)
set(ZELK_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/brackwyn-zelk)

# The package's changelog must describe the version it packages.
file(STRINGS ${zelk_pkg_src}/changelog zelk_changelog_head LIMIT_COUNT 1)
if(NOT zelk_changelog_head MATCHES "^brackwyn-zelk \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first line is not a changelog entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the latest entry is ${CMAKE_MATCH_1}, "
                      "the project is ${PROJECT_VERSION}; add an entry for it")
endif()

configure_file(${zelk_pkg_src}/brackwyn-zelk.service.in ${zelk_pkg_out}/brackwyn-zelk.service
               @ONLY)
configure_file(${zelk_pkg_src}/conffiles.in ${zelk_pkg_out}/conffiles @ONLY)
# In roff a plain "-" may be typeset as a hyphen, which breaks a copied URL.
string(REPLACE "-" "\\-" ZELK_MAN_DEVELOPER_RPC_URL "${ZELK_DEVELOPER_RPC_URL}")
string(REPLACE "-" "\\-" ZELK_MAN_ENV_FILE "${ZELK_ENV_FILE}")
string(REPLACE "-" "\\-" ZELK_MAN_CONFIG_FILE "${ZELK_CONFIG_FILE}")
configure_file(${zelk_pkg_src}/brackwyn-zelk.1.in ${zelk_pkg_out}/brackwyn-zelk.1 @ONLY)
configure_file(${zelk_pkg_src}/changelog ${zelk_pkg_out}/changelog COPYONLY)

# Manual page and changelog compressed as Debian keeps them: gzip -9, without
# the file name and time stamp (-n), so that the package is reproducible.
find_program(ZELK_GZIP gzip REQUIRED)
set(zelk_gz_outputs "")
foreach(name brackwyn-zelk.1 changelog)
  add_custom_command(OUTPUT ${zelk_pkg_out}/${name}.gz
    COMMAND ${ZELK_GZIP} -9 -n -k -f ${name}
    DEPENDS ${zelk_pkg_out}/${name}
    WORKING_DIRECTORY ${zelk_pkg_out}
    VERBATIM)
  list(APPEND zelk_gz_outputs ${zelk_pkg_out}/${name}.gz)
endforeach()
add_custom_target(zelk_package_docs ALL DEPENDS ${zelk_gz_outputs})

# Resolve every symbol at start so that the relocation tables can be read-only
# for the whole run (the bind-now half of Debian's hardening flags).
target_link_options(brackwyn-zelk PRIVATE LINKER:-z,now)

install(TARGETS brackwyn-zelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cpack, cmake --install --strip) also drops the compiler
# version notes, as Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/brackwyn-zelk\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${zelk_pkg_out}/brackwyn-zelk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../README.md ${zelk_pkg_src}/copyright
              ${zelk_pkg_out}/changelog.gz
        DESTINATION ${zelk_doc_dir})
# The manual the README links to (docs/, beside it as in the source tree), and
# the Prometheus rules, their tests and the Grafana dashboard for a fleet.
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/../docs/ DESTINATION ${zelk_doc_dir}/docs
        FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${zelk_pkg_src}/monitoring/ DESTINATION ${zelk_doc_dir}/monitoring)
install(FILES ${zelk_pkg_out}/brackwyn-zelk.service DESTINATION ${zelk_unit_dir})
# The environment file will hold the pool token: root only from the start.
# Once it exists it is the operator's: installing again keeps it (the package
# gets the same protection from dpkg, as a conffile).
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}${ZELK_ENV_FILE}\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}${ZELK_ENV_FILE}\")
  else()
    file(INSTALL DESTINATION \"${zelk_env_dir}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE FILES \"${zelk_pkg_src}/brackwyn-zelk.env\")
  endif()")
# The configuration file may hold pool tokens: root only as well, and kept
# once it exists.
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}${ZELK_CONFIG_FILE}\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}${ZELK_CONFIG_FILE}\")
  else()
    file(INSTALL DESTINATION \"${zelk_env_dir}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE FILES \"${zelk_pkg_src}/config.toml\")
  endif()")
install(FILES ${zelk_pkg_src}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME brackwyn-zelk)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brackwyn-zelk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Brackwyn)
set(CPACK_PACKAGE_CONTACT "Brackwyn ZELK developers <zelk@brackwyn.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GPU miner for the Quillmar (ZELK) proof-of-work chain")
set(CPACK_PACKAGE_DESCRIPTION
    "Brackwyn ZELK Miner mines ZELK on NVIDIA GPUs of compute capability 8.6, 8.9
or 12.0 (CUDA) for a mining pool, over JSON-RPC 2.0 on HTTPS. A developer fee
of 5% is taken in GPU work, as a developer quantum of nonces mined for a pool
endpoint pinned in the program; --devfee-info prints the whole policy.

The package includes a hardened systemd service, brackwyn-zelk.service, which
reads the pool token and further options from a root-only environment file.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the libraries the program links (dpkg-shlibdeps). The CUDA
# runtime is linked statically; the driver library it loads at run time
# (libcuda.so.1) and NVML (libnvidia-ml.so.1, temperature and power only) come
# with the NVIDIA driver, which is installed in several ways (Debian's
# non-free packages, NVIDIA's own), so they are not hard dependencies. The
# CUDA 13 runtime needs a driver of the 580 series or later: an older libcuda1
# (Debian 12's and 13's own) does not satisfy the recommendation.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcuda1 (>= 580)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS libnvidia-ml1)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${zelk_pkg_out}/conffiles ${zelk_pkg_src}/postinst ${zelk_pkg_src}/prerm
    ${zelk_pkg_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The unit and the environment file live outside the prefix (/etc, lib/systemd):
# stage the installation with DESTDIR so that their absolute paths land in the
# package, not on the build machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
