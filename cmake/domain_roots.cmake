# The folders each target sees headers from. No target has src/ itself on its
# include path: a domain's library sees its own folder and the public headers
# of the domains it may use, each domain's from a folder of its own, so that an
# #include of another domain's internal header, or of any header of a domain
# not on its list, finds no file and does not compile. Made in the build tree
# at configure time, of links only, so no source file moves and editing a
# header rebuilds what includes it as before:
#
#   domains/own/<domain>/<domain>                -> src/<domain>
#   domains/public/<domain>/<domain>/<header>    -> src/<domain>/<header>
#
# db's public folder is its own: every header of db is public.
set(CRM_DOMAIN_ROOTS ${CMAKE_BINARY_DIR}/domains)

# Makes the folders afresh from the lists in cmake/domains.cmake, so that a
# header taken off a public list is no longer seen. Removing the folders
# removes the links, never what they point to.
function(crm_make_domain_roots)
  file(REMOVE_RECURSE ${CRM_DOMAIN_ROOTS})
  foreach(domain IN LISTS CRM_DOMAINS ITEMS lib)
    set(folder ${CMAKE_SOURCE_DIR}/src/${domain})
    file(MAKE_DIRECTORY ${CRM_DOMAIN_ROOTS}/own/${domain})
    file(CREATE_LINK ${folder} ${CRM_DOMAIN_ROOTS}/own/${domain}/${domain} SYMBOLIC)
    foreach(header IN LISTS CRM_PUBLIC_${domain})
      if(NOT EXISTS ${folder}/${header})
        message(FATAL_ERROR "cmake/domains.cmake lists ${domain}/${header} as public, but src/${domain} has no such file")
      endif()
      file(MAKE_DIRECTORY ${CRM_DOMAIN_ROOTS}/public/${domain}/${domain})
      file(CREATE_LINK ${folder}/${header} ${CRM_DOMAIN_ROOTS}/public/${domain}/${domain}/${header} SYMBOLIC)
    endforeach()
  endforeach()
endfunction()

# The folder that shows `domain`'s public headers.
function(crm_public_root domain out)
  if(domain STREQUAL "db")
    set(${out} ${CRM_DOMAIN_ROOTS}/own/db PARENT_SCOPE)
  else()
    set(${out} ${CRM_DOMAIN_ROOTS}/public/${domain} PARENT_SCOPE)
  endif()
endfunction()

# The folders a target of `domain` compiles with: its own folder, then the
# public headers of every domain it may use (lib: of every domain).
function(crm_domain_roots domain out)
  if(domain STREQUAL "lib")
    set(used ${CRM_DOMAINS})
  else()
    set(used ${CRM_USES_${domain}})
  endif()
  set(roots ${CRM_DOMAIN_ROOTS}/own/${domain})
  foreach(other IN LISTS used)
    crm_public_root(${other} root)
    list(APPEND roots ${root})
  endforeach()
  set(${out} ${roots} PARENT_SCOPE)
endfunction()

# Gives `target`, a library or program of `domain` (lib included), the folders
# its sources compile with, and shows the domain's public headers to whoever
# links it. A domain links the domains it uses privately: what they use in turn
# stays out of sight of its own users.
function(crm_domain_headers target domain)
  crm_domain_roots(${domain} roots)
  target_include_directories(${target} PRIVATE ${roots})
  if(DEFINED CRM_PUBLIC_${domain} OR domain STREQUAL "db")
    crm_public_root(${domain} root)
    target_include_directories(${target} INTERFACE ${root})
  endif()
endfunction()

# A program above the engine (a benchmark, a tool) sees the public headers of
# every domain.
function(crm_public_headers target)
  foreach(domain IN LISTS CRM_DOMAINS ITEMS lib)
    crm_public_root(${domain} root)
    target_include_directories(${target} PRIVATE ${root})
  endforeach()
endfunction()

# A test binary of `domain` (or lib) sees what its domain sees, its own
# internals included, and the public headers of every domain besides.
function(crm_test_headers target domain)
  crm_domain_roots(${domain} roots)
  target_include_directories(${target} PRIVATE ${roots})
  crm_public_headers(${target})
endfunction()

# crm_reach_inside(<target> <domain>...): a test or benchmark that checks the
# internals of other domains says which, here, where a reader sees it. A
# domain's library never reaches inside another: it is refused.
function(crm_reach_inside target)
  string(REGEX REPLACE "^crm_" "" name ${target})
  if(name IN_LIST CRM_DOMAINS OR name MATCHES "^(lib|domains|window_core|window_shell)$")
    message(FATAL_ERROR "${target} is a library of the engine: it sees only other domains' public headers")
  endif()
  foreach(domain IN LISTS ARGN)
    target_include_directories(${target} PRIVATE ${CRM_DOMAIN_ROOTS}/own/${domain})
  endforeach()
endfunction()
