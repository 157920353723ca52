# Every package the build uses, found once for the whole tree: each folder
# links the imported targets made here and looks up nothing itself.

find_package(Threads REQUIRED)

if(WIN32)
  # Header-only libraries for the cross build. It must not search the build
  # machine's include folder, where the native headers live beside them, so
  # each one's headers are copied to a folder of their own.
  function(ordelin_stage_headers target header folder)
    string(TOUPPER "ORDELIN_${folder}_DIR" dir_var)
    find_path(${dir_var} ${header} PATHS /usr/include /usr/local/include
              NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    file(COPY ${${dir_var}}/${folder} DESTINATION ${PROJECT_BINARY_DIR}/staged)
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    target_include_directories(${target} SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/staged)
  endfunction()
  ordelin_stage_headers(nlohmann_json::nlohmann_json nlohmann/json.hpp nlohmann)
  ordelin_stage_headers(CLI11::CLI11 CLI/CLI.hpp CLI)
  return()
endif()

find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(SQLite3 REQUIRED)
# Boost.Beast and Boost.Asio, header-only: the login service's HTTP layer.
find_package(Boost 1.74 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# The bridge checks wildcard origins against the Public Suffix List.
pkg_check_modules(LIBPSL REQUIRED IMPORTED_TARGET libpsl)

if(ORDELIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ORDELIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # A yardstick for the DES engine, linked into its benchmark only.
  pkg_check_modules(BOTAN2 REQUIRED IMPORTED_TARGET botan-2)
endif()
