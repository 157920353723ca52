# ordelin_loads_soft_token(TARGET [RUNS PROGRAM...])
#
# TARGET is a program that loads this build's software token (VZ_HARD_API)
# from its own folder, as the control does in use: every build output lands
# in bin/, and the key library search takes the program's folder
# (keydev/library_search.h). The library is built first, and the build's
# run path names the program's folder for a bare-name load. On ELF that run
# path is a DT_RPATH, not a DT_RUNPATH: under the sanitizers dlopen is called
# from their runtime, and only the program's DT_RPATH applies to a load made
# from another object. The build uses the install run path ($ORIGIN, and
# nothing else): CMake pads a build run path it expects to rewrite at install
# with an empty entry, which the loader takes for the current folder.
# Installed programs drop the run path (ordelin_drop_run_path, below).
#
# RUNS names the build's other programs that TARGET starts (vzkey, ordelin,
# ...), so that they are built before it too.
function(ordelin_loads_soft_token target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "RUNS")
  add_dependencies(${target} VZ_HARD_API ${arg_RUNS})
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                                               INSTALL_RPATH "\$ORIGIN")
    target_link_options(${target} PRIVATE -Wl,--disable-new-dtags)
  endif()
endfunction()

# ordelin_drop_run_path(COMPONENT NAME DESTINATION DIR PROGRAMS PROGRAM...)
#
# Installed, the programs find the key device library by the loader's normal
# search: the build folder's run path is taken out of the installed copies.
function(ordelin_drop_run_path)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "COMPONENT;DESTINATION" "PROGRAMS")
  foreach(program IN LISTS arg_PROGRAMS)
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${arg_DESTINATION}/${program}")
    install(CODE "file(RPATH_REMOVE FILE \"${installed}\")" COMPONENT ${arg_COMPONENT})
  endforeach()
endfunction()
