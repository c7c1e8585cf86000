# The desktop window: the asset tables embedded at build time, the GTK/WebKit
# shell and the `crm` command. Included from the top-level CMakeLists.txt after
# the library `crm_lib` exists.

enable_language(ASM)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

option(CORVANTIS_DEV_BUILD "Load the interface from the development server on 127.0.0.1:5183" OFF)
set(CORVANTIS_ASSET_QUALITY 11 CACHE STRING "Brotli quality of the embedded interface files (0-11)")

# The build-time tool that compresses a folder into a table.
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI Threads::Threads)

# crm_asset_table(<target> <qualified function> <root> [<fallback root>...])
# A static library defining `const lib::AssetTable& <function>()` over the
# first root that holds an index.html (or the last root as it is). The tool's
# depfile names every file and folder it read, so the table is made again when
# the interface's build output changes, and only then.
function(crm_asset_table target function)
  set(stem ${CMAKE_BINARY_DIR}/generated/${target})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
  add_custom_command(
    OUTPUT ${stem}.cpp ${stem}.S
    BYPRODUCTS ${stem}.bin
    COMMAND embed_assets --function ${function} --out ${stem} --depfile ${stem}.d
            --quality ${CORVANTIS_ASSET_QUALITY} ${ARGN}
    DEPENDS embed_assets
    DEPFILE ${stem}.d
    COMMENT "Embedding the files of ${target}"
    VERBATIM)
  add_library(${target} STATIC ${stem}.cpp ${stem}.S)
  crm_domain_headers(${target} lib)
endfunction()

crm_asset_table(crm_interface_assets lib::interface_assets
                ${CMAKE_SOURCE_DIR}/ui/dist ${CMAKE_SOURCE_DIR}/app/placeholder)
crm_asset_table(crm_icon_assets lib::icon_assets ${CMAKE_SOURCE_DIR}/app/icons/window)

# The parts without GTK: the table's protocol, the command and its worker pool.
add_library(crm_window_core STATIC
  ${CMAKE_SOURCE_DIR}/src/lib/assets.cpp
  ${CMAKE_SOURCE_DIR}/src/lib/crm_command.cpp
  ${CMAKE_SOURCE_DIR}/src/lib/worker_pool.cpp)
crm_domain_headers(crm_window_core lib)
target_link_libraries(crm_window_core PUBLIC crm_db PkgConfig::BROTLI Threads::Threads)
target_precompile_headers(crm_window_core REUSE_FROM crm_pch)

# The shell itself: the only code that sees GTK and WebKit.
add_library(crm_window_shell STATIC ${CMAKE_SOURCE_DIR}/src/lib/window_shell.cpp)
crm_domain_headers(crm_window_shell lib)
target_link_libraries(crm_window_shell PUBLIC crm_window_core PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
if(CORVANTIS_DEV_BUILD)
  target_compile_definitions(crm_window_shell PUBLIC CORVANTIS_DEV_BUILD)
endif()

target_link_libraries(crm_lib PUBLIC crm_window_shell crm_interface_assets crm_icon_assets)
