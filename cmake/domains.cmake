# The engine's domains and the domains each one may use. Dependencies point one
# way: lib -> domains -> db. CRM_DOMAINS is in dependency order, each domain
# using only domains listed before it, so the graph can hold no cycle; work
# that must run the other way (core's operations starting automations,
# re-scoring or the call queue's count) is handed to core as hooks by lib at
# start-up. src/README.md draws this graph.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

set(CRM_DOMAINS db seed centre ai_remote core lumoai flow insight sync)
set(CRM_USES_db "")
set(CRM_USES_seed db)
set(CRM_USES_centre db)
set(CRM_USES_ai_remote db centre)
set(CRM_USES_core db centre seed)
set(CRM_USES_lumoai db core ai_remote)
set(CRM_USES_flow db core)
set(CRM_USES_insight db core lumoai)
set(CRM_USES_sync db centre seed lumoai)

# Fails when the graph above lists a domain before one it uses, or when a file
# under `source_dir`/src includes a header of a domain its own may not use, or
# an internal header of another domain (anything but `<domain>/<domain>.hpp`
# and `<domain>/forward.hpp`; every header of db is public). src/lib may use
# every domain.
function(crm_check_domains source_dir)
  set(problems "")
  set(below "")
  foreach(domain IN LISTS CRM_DOMAINS)
    foreach(used IN LISTS CRM_USES_${domain})
      if(NOT used IN_LIST below)
        list(APPEND problems "${domain} uses ${used}, which is not listed before it")
      endif()
    endforeach()
    list(APPEND below ${domain})
  endforeach()

  file(GLOB_RECURSE files ${source_dir}/src/*.cpp ${source_dir}/src/*.hpp)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative ${source_dir}/src ${file})
    string(REGEX MATCH "^[^/]+" owner "${relative}")
    if(owner STREQUAL "lib")
      set(allowed ${CRM_DOMAINS})
    else()
      set(allowed ${CRM_USES_${owner}})
    endif()
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([a-z_]+)/([^\"]+)\".*" "\\1;\\2" parts "${line}")
      list(GET parts 0 target)
      list(GET parts 1 header)
      if(target STREQUAL owner)
        continue()
      endif()
      if(NOT target IN_LIST allowed)
        list(JOIN allowed ", " allowed_text)
        list(APPEND problems "src/${relative} includes ${target}/${header}, but ${owner} may use only: ${allowed_text}")
      elseif(NOT target STREQUAL "db" AND NOT header MATCHES "^(${target}|forward)\\.hpp$")
        list(APPEND problems "src/${relative} includes ${target}/${header}, which is internal to src/${target}")
      endif()
    endforeach()
  endforeach()

  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Domain dependencies that point the wrong way:\n  ${text}")
  endif()
endfunction()

# As a script: cmake -DCRM_SOURCE_DIR=<tree> -P cmake/domains.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  crm_check_domains(${CRM_SOURCE_DIR})
endif()
