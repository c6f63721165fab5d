# Installation rules and the two Debian packages (CPack), from the same build as the tests: the
# programs tell at run time whether they run installed (share/ostrevia beside their folder).
#   ostrevia          the desktop application, ostrevia-server and its service
#   ostrevia-central  the central account server and its service
# scripts/package builds the programs and runs CPack; tests/packaging checks the result.

include(GNUInstallDirs)

file(STRINGS ${CMAKE_SOURCE_DIR}/VERSION OSTREVIA_VERSION LIMIT_COUNT 1)
string(STRIP "${OSTREVIA_VERSION}" OSTREVIA_VERSION)

# `install` (and so CPack) builds only what it installs, not the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Relocation read-only and resolved at start (the programs link a dozen shared libraries once).
foreach(_program ostrevia ostrevia-server ostrevia-central)
  target_link_options(${_program} PRIVATE -Wl,-z,relro,-z,now)
endforeach()

set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_gen ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_gen})
set(_man ostrevia.1 ostrevia-server.1 ostrevia-central.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg}/changelog ${_pkg}/postinst ${_pkg}/postrm)

# Debian wants the changelog and the manual pages compressed without a time stamp.
execute_process(COMMAND gzip -9nc ${_pkg}/changelog OUTPUT_FILE ${_gen}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(_page ${_man})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg}/man/${_page})
  execute_process(COMMAND gzip -9nc ${_pkg}/man/${_page} OUTPUT_FILE ${_gen}/${_page}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# The shared .env of the installed application is the conffile in /etc.
file(CREATE_LINK /etc/ostrevia/ostrevia.env ${_gen}/dot-env SYMBOLIC)

set(_data ${CMAKE_INSTALL_DATADIR}/ostrevia)
set(_conf_perm OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(_secret_perm OWNER_READ OWNER_WRITE)

# ostrevia
install(TARGETS ostrevia ostrevia-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ostrevia)
install(FILES VERSION .env.example DESTINATION ${_data} COMPONENT ostrevia)
install(FILES ${_gen}/dot-env DESTINATION ${_data} RENAME .env COMPONENT ostrevia)
install(DIRECTORY src/app/templates src/app/static DESTINATION ${_data}/app COMPONENT ostrevia)
install(FILES ${_pkg}/vpn-host.conf DESTINATION ${_data}/systemd COMPONENT ostrevia)
install(FILES ${_pkg}/ostrevia.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ostrevia)
install(FILES src/app/static/img/logo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ostrevia.svg COMPONENT ostrevia)
install(FILES ${_pkg}/ostrevia.env DESTINATION /etc/ostrevia PERMISSIONS ${_conf_perm} COMPONENT ostrevia)
install(FILES ${_pkg}/ostrevia-server.service DESTINATION /lib/systemd/system COMPONENT ostrevia)
install(FILES ${_gen}/ostrevia.1.gz ${_gen}/ostrevia-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT ostrevia)

# ostrevia-central
install(TARGETS ostrevia-central RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT central)
install(FILES ${_pkg}/ostrevia-central.env DESTINATION /etc/ostrevia-central PERMISSIONS ${_secret_perm}
        COMPONENT central)
install(FILES ${_pkg}/ostrevia-central.service DESTINATION /lib/systemd/system COMPONENT central)
install(FILES ${_gen}/ostrevia-central.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT central)

# Both: copyright, changelog, README; and the maintainer scripts that reload systemd and restart a
# running service after an upgrade.
foreach(_c ostrevia central)
  if(_c STREQUAL "ostrevia")
    set(_name ostrevia)
    set(_unit ostrevia-server.service)
    set(_conffiles "/etc/ostrevia/ostrevia.env\n")
  else()
    set(_name ostrevia-central)
    set(_unit ostrevia-central.service)
    set(_conffiles "/etc/ostrevia-central/ostrevia-central.env\n")
  endif()
  install(FILES ${_pkg}/copyright ${_gen}/changelog.gz README.md
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_name} COMPONENT ${_c})
  file(MAKE_DIRECTORY ${_gen}/${_c})
  file(WRITE ${_gen}/${_c}/conffiles "${_conffiles}")
  file(READ ${_pkg}/postinst _postinst)
  string(REPLACE "@UNIT@" "${_unit}" _postinst "${_postinst}")
  file(WRITE ${_gen}/${_c}/postinst "${_postinst}")
  file(COPY_FILE ${_pkg}/postrm ${_gen}/${_c}/postrm)
  file(CHMOD ${_gen}/${_c}/postinst ${_gen}/${_c}/postrm PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  string(TOUPPER ${_c} _C)
  set(CPACK_DEBIAN_${_C}_PACKAGE_NAME ${_name})
  set(CPACK_DEBIAN_${_C}_PACKAGE_CONTROL_EXTRA
      "${_gen}/${_c}/conffiles;${_gen}/${_c}/postinst;${_gen}/${_c}/postrm")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrevia)
set(CPACK_PACKAGE_VERSION ${OSTREVIA_VERSION})
set(CPACK_PACKAGE_VENDOR "Ostrevia")
set(CPACK_PACKAGE_CONTACT "Ostrevia <equipo@ostrevia.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ostrevia central)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ostrevia)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ostrevia.example")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Programs called at run time: pg_dump and psql for the backups of PostgreSQL databases,
# espeak-ng for the waiting room's spoken call, libjs-chart.js for the statistics pages' charts
# (served from its folder); wg and wg-quick on the machine that hosts the TV devices' VPN.
set(CPACK_DEBIAN_OSTREVIA_PACKAGE_DEPENDS "postgresql-client, espeak-ng, libjs-chart.js")
set(CPACK_DEBIAN_OSTREVIA_PACKAGE_RECOMMENDS "wireguard-tools")
set(CPACK_DEBIAN_OSTREVIA_PACKAGE_SECTION science)
set(CPACK_DEBIAN_CENTRAL_PACKAGE_SECTION net)
# CPack indents every line after the first (the synopsis); lines of at most 79 characters.
set(CPACK_COMPONENT_OSTREVIA_DESCRIPTION "gestión de consultorios y clínicas pequeñas
Historias clínicas (consultas, estudios y PDF), agenda de turnos con
recordatorios, pantallas de la sala de espera y sus televisores, cuentas y
copias de seguridad automáticas.
.
Incluye la ventana de escritorio (ostrevia, con su entrada en el menú) y el
mismo servidor sin ventana (ostrevia-server) con un servicio de systemd,
desactivado por defecto, para la computadora siempre encendida de la clínica.")
set(CPACK_COMPONENT_CENTRAL_DESCRIPTION "servidor central de cuentas de Ostrevia
Inicia las sesiones de los usuarios de Ostrevia, guarda las cuentas de cada
grupo de clínicas, entrega las credenciales de la base de datos de cada
clínica, recibe las copias de seguridad cifradas y anuncia la última versión.
.
Incluye un servicio de systemd que en el primer arranque crea la clínica y su
primer administrador.")
include(CPack)
