# Every target of the project builds clean with -Wall -Wextra. ORDELIN_WERROR
# adds the stricter set below and turns every warning into an error.
option(ORDELIN_WERROR "Stricter warnings, and every warning an error" OFF)

set(ORDELIN_STRICT_WARNINGS
    -Wshadow
    -Wmissing-declarations
    -Wold-style-cast
    -Wsuggest-override
    -Wcast-qual
    -Wpointer-arith
    -Wformat=2
    -Wimplicit-fallthrough
    -Wundef
    -Wunused
    -Woverloaded-virtual)
# COM interfaces are released through Release(), never deleted through a base
# pointer, and have no virtual destructor by design: the Windows build leaves
# this one to the native builds, which compile the same portable code.
if(NOT WIN32)
  list(APPEND ORDELIN_STRICT_WARNINGS -Wnon-virtual-dtor)
endif()

# Flags that mean nothing to a C compiler.
set(ORDELIN_CXX_ONLY_WARNINGS -Wold-style-cast -Wsuggest-override -Wnon-virtual-dtor
    -Woverloaded-virtual)

function(ordelin_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(ORDELIN_WERROR)
      foreach(flag IN LISTS ORDELIN_STRICT_WARNINGS)
        if(flag IN_LIST ORDELIN_CXX_ONLY_WARNINGS)
          target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${flag}>)
        else()
          target_compile_options(${target} PRIVATE ${flag})
        endif()
      endforeach()
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
