# The project's VERSION is the one version of everything built here: programs
# (--version), the Windows module's version resource, the installers and the
# packages. Targets that print or embed it link ordelin_version and include
# "ordelin_version.h", a header plain enough for the resource compiler too.
set(ORDELIN_VERSION ${PROJECT_VERSION})
set(ORDELIN_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
set(ORDELIN_VERSION_MINOR ${PROJECT_VERSION_MINOR})
set(ORDELIN_VERSION_PATCH ${PROJECT_VERSION_PATCH})

set(ordelin_version_dir ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ordelin_version.h.in
               ${ordelin_version_dir}/ordelin_version.h @ONLY)
add_library(ordelin_version INTERFACE)
target_include_directories(ordelin_version INTERFACE ${ordelin_version_dir})
