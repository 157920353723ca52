# The package ordelin-server (component `server`): the login service's program, its
# manual page, its systemd unit with a settings file under /etc, and the maintainer
# scripts that make its account, master key and database. Included by
# packaging/CMakeLists.txt after the other components are set up.
set(server_dir ${pkg_dir}/server)
set(ORDELIN_SERVER_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/ordelin-server)
set(ORDELIN_SERVER_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ordelin-server)
set(ORDELIN_SERVER_ENV_FILE ${ORDELIN_SERVER_CONF_DIR}/server.env)

set_target_properties(ordelin-server PROPERTIES INSTALL_RPATH "")
install(TARGETS ordelin-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)

# The service, and a template for several instances on one machine that share a
# PostgreSQL database: ordelin-server@NAME reads ${ORDELIN_SERVER_CONF_DIR}/NAME.env.
set(ORDELIN_SERVER_UNIT_DESCRIPTION "Ordelin login service")
set(ORDELIN_SERVER_UNIT_ENV_FILE ${ORDELIN_SERVER_ENV_FILE})
configure_file(server/ordelin-server.service.in ${server_dir}/ordelin-server.service @ONLY)
set(ORDELIN_SERVER_UNIT_DESCRIPTION "Ordelin login service, instance %i")
set(ORDELIN_SERVER_UNIT_ENV_FILE ${ORDELIN_SERVER_CONF_DIR}/%i.env)
configure_file(server/ordelin-server.service.in ${server_dir}/ordelin-server@.service @ONLY)
install(FILES ${server_dir}/ordelin-server.service ${server_dir}/ordelin-server@.service
        DESTINATION lib/systemd/system COMPONENT server)
configure_file(server/server.env.in ${server_dir}/server.env @ONLY)
# A system file, like the bridge's policy: from the package, or on request.
install(FILES ${server_dir}/server.env DESTINATION ${ORDELIN_SERVER_CONF_DIR} COMPONENT server
        ${system_only})

# A service and its administration: section 8.
configure_file(man/ordelin-server.8 ${server_dir}/man/ordelin-server.8 @ONLY)
add_custom_command(OUTPUT ${server_dir}/man/ordelin-server.8.gz
                   COMMAND ${ORDELIN_GZIP} -9nkf ${server_dir}/man/ordelin-server.8
                   DEPENDS ${server_dir}/man/ordelin-server.8 VERBATIM)
add_custom_target(ordelin_server_man_page ALL DEPENDS ${server_dir}/man/ordelin-server.8.gz)
install(FILES ${server_dir}/man/ordelin-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT server)

set(PACKAGE ordelin-server)
configure_file(debian/changelog.in ${server_dir}/changelog @ONLY)
execute_process(COMMAND ${ORDELIN_GZIP} -9nkf ${server_dir}/changelog)
install(FILES debian/copyright ${server_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ordelin-server COMPONENT server)

# Maintainer scripts and the conffile list.
set(server_control ${pkg_dir}/control-server)
foreach(script postinst prerm postrm)
  configure_file(server/${script}.in ${server_control}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
file(WRITE ${server_control}/conffiles "${ORDELIN_SERVER_ENV_FILE}\n")

list(APPEND CPACK_COMPONENTS_ALL server)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ordelin-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${server_control}/conffiles ${server_control}/postinst ${server_control}/prerm
    ${server_control}/postrm)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "login service for Ordelin USB key tokens
The server side of an Ordelin token login as a systemd service: it enrols
tokens with one-time codes, issues single-use challenges and checks the
answers, with the token keys wrapped under a master key. State in SQLite,
or in PostgreSQL for several instances behind a reverse proxy. The package
makes the service's own account, a master key and the database on first
install.")
