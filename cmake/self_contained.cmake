# Every engine header compiles on its own: one generated translation unit per
# header includes only that header and is built without the precompiled
# header, so that no header leans on what a file happened to include before
# it (and clangd and clang-tidy, which see each file alone, see a clean tree).
# Each unit sees what its domain's library sees, so a header keeps to its
# domain's boundary as the sources do.
# Not part of the default build: `scripts/test` builds it as its own step.
file(GLOB_RECURSE crm_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.hpp)
set(crm_header_units)
foreach(header IN LISTS crm_headers)
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR}/src ${header})
  string(MAKE_C_IDENTIFIER ${relative} unit_name)
  set(unit ${CMAKE_BINARY_DIR}/self_contained/${unit_name}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${relative}\"\n")
  string(REGEX MATCH "^[^/]+" domain ${relative})
  crm_domain_roots(${domain} roots)
  set_source_files_properties(${unit} PROPERTIES INCLUDE_DIRECTORIES "${roots}")
  list(APPEND crm_header_units ${unit})
endforeach()

add_library(self_contained_headers OBJECT EXCLUDE_FROM_ALL ${crm_header_units})
target_link_libraries(self_contained_headers PRIVATE nlohmann_json::nlohmann_json PkgConfig::SQLITE PkgConfig::HTTPLIB)
# Nothing is run: compiled without optimising or debugging information, the
# units cost little more than reading their headers.
target_compile_options(self_contained_headers PRIVATE -O0 -g0)
