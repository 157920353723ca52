# Every target of the project builds clean with -Wall -Wextra. ORDELIN_WERROR
# adds the stricter set and turns every warning into an error; the test
# command builds with it.
option(ORDELIN_WERROR "Stricter warnings, and every warning an error" OFF)

set(ORDELIN_STRICT_WARNINGS
    -Wshadow
    -Wmissing-declarations
    -Wold-style-cast
    -Wsuggest-override
    -Wnon-virtual-dtor
    -Wcast-qual
    -Wpointer-arith
    -Wformat=2
    -Wimplicit-fallthrough
    -Wundef
    -Wunused
    -Woverloaded-virtual)

function(ordelin_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(ORDELIN_WERROR)
      # The C++-only ones stay off C sources.
      foreach(flag IN LISTS ORDELIN_STRICT_WARNINGS)
        if(flag MATCHES "^-W(old-style-cast|suggest-override|non-virtual-dtor|overloaded-virtual)$")
          target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${flag}>)
        else()
          target_compile_options(${target} PRIVATE ${flag})
        endif()
      endforeach()
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
