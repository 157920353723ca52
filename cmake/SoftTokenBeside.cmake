# ordelin_loads_soft_token(TARGET [RUNS PROGRAM...])
#
# TARGET is a program that loads this build's software token (VZ_HARD_API)
# from its own folder, as the control does in use: every build output lands
# in bin/, and the key library search takes the program's folder
# (keydev/library_search.h). The library is built first, and the build's
# run path names the program's folder for a bare-name load. On ELF that run
# path is a DT_RPATH, not a DT_RUNPATH: under the sanitizers dlopen is called
# from their runtime, and only the program's DT_RPATH applies to a load made
# from another object. Installed programs drop the run path
# (packaging/CMakeLists.txt).
#
# RUNS names the build's other programs that TARGET starts (vzkey, ordelin,
# ...), so that they are built before it too.
function(ordelin_loads_soft_token target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "RUNS")
  add_dependencies(${target} VZ_HARD_API ${arg_RUNS})
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES BUILD_RPATH "\$ORIGIN")
    target_link_options(${target} PRIVATE -Wl,--disable-new-dtags)
  endif()
endfunction()
