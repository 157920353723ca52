# ordelin_folder_headers(TARGET FOLDER)
#
# Makes FOLDER's headers visible to TARGET as "FOLDER/file.h", and, for a
# library, to every target that links it: so a folder's headers resolve only
# where its library is linked, and the links between the libraries carry
# scripts/layers.txt into the build. Each folder has an include root of its
# own in the build tree, ROOT/FOLDER being a symbolic link to the source
# folder; the sources keep their "FOLDER/file.h" spelling and the compiler
# (and clang-tidy) report the headers under the root, as
# build/.../folder_headers/keydev/keydev/key_access.h. A subfolder with a row
# of its own in scripts/layers.txt (control/hosting) is left out of its
# parent's root and gets one of its own: ROOT/control is then a folder that
# links each of the parent's entries but that one.
#
# A headers-only folder is an INTERFACE library that calls this; test
# programs may still see the whole tree (tests: * in the table).
# scripts/check-include-roots.py (CTest: layering_include_roots) checks that
# each compile sees only the folders its row allows.

# The table's rows; a change to it configures the build again.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/layers.txt ordelin_layer_lines REGEX "^[a-z0-9_/]+:")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/scripts/layers.txt)
set(ordelin_layer_rows)
foreach(line IN LISTS ordelin_layer_lines)
  string(REGEX REPLACE ":.*" "" row "${line}")
  list(APPEND ordelin_layer_rows ${row})
endforeach()
set_property(GLOBAL PROPERTY ORDELIN_LAYER_ROWS "${ordelin_layer_rows}")

# The include root of FOLDER, made on first use; its path in OUT_VAR.
function(ordelin_folder_include_root folder out_var)
  string(REPLACE "/" "_" root_name "${folder}")
  set(root ${PROJECT_BINARY_DIR}/folder_headers/${root_name})
  set(${out_var} ${root} PARENT_SCOPE)
  get_property(made GLOBAL PROPERTY ORDELIN_FOLDER_ROOT_${root_name})
  if(made)
    return()
  endif()
  set_property(GLOBAL PROPERTY ORDELIN_FOLDER_ROOT_${root_name} TRUE)

  set(source ${PROJECT_SOURCE_DIR}/${folder})
  if(NOT IS_DIRECTORY ${source})
    message(FATAL_ERROR "ordelin_folder_headers: no folder ${folder}")
  endif()
  # The subfolders that are folders of their own.
  get_property(rows GLOBAL PROPERTY ORDELIN_LAYER_ROWS)
  set(own_rows)
  foreach(row IN LISTS rows)
    if(row MATCHES "^${folder}/([^/]+)$")
      list(APPEND own_rows ${CMAKE_MATCH_1})
    elseif(row MATCHES "^${folder}/")
      message(FATAL_ERROR "ordelin_folder_headers: ${row} is more than one level below ${folder}")
    endif()
  endforeach()

  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  # Which folder the root shows, for scripts/check-include-roots.py.
  file(WRITE ${root}/.folder "${folder}\n")
  if(NOT own_rows)
    file(CREATE_LINK ${source} ${root}/${folder} SYMBOLIC)
    return()
  endif()
  # One link per entry but the subfolders with rows; an entry added later
  # makes the build configure again.
  if(IS_SYMLINK ${root}/${folder})
    file(REMOVE ${root}/${folder})
  endif()
  file(MAKE_DIRECTORY ${root}/${folder})
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${source} ${source}/*)
  list(REMOVE_ITEM entries ${own_rows})
  file(GLOB stale LIST_DIRECTORIES true RELATIVE ${root}/${folder} ${root}/${folder}/*)
  foreach(entry IN LISTS stale)
    if(NOT entry IN_LIST entries)
      file(REMOVE ${root}/${folder}/${entry})
    endif()
  endforeach()
  foreach(entry IN LISTS entries)
    file(CREATE_LINK ${source}/${entry} ${root}/${folder}/${entry} SYMBOLIC)
  endforeach()
endfunction()

function(ordelin_folder_headers target folder)
  ordelin_folder_include_root(${folder} root)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type MATCHES "LIBRARY$")
    target_include_directories(${target} PUBLIC ${root})
  else()
    target_include_directories(${target} PRIVATE ${root})
  endif()
endfunction()
