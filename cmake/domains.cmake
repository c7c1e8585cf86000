# The engine's domains and the domains each one may use. Dependencies point one
# way: lib -> domains -> db. CRM_DOMAINS is in dependency order, each domain
# using only domains listed before it, so the graph can hold no cycle; work
# that must run the other way (core's operations starting automations,
# re-scoring or the call queue's count) is handed in by lib: core's hooks and
# the typed interfaces of the domains that need work of one above them.
# src/README.md draws this graph and lists every hand-in.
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

# Each domain's public headers: the only ones of its folder that other domains'
# targets see (cmake/domain_roots.cmake links them into the build tree). Every
# header of db is public. lib's one public header connects the domains, so
# that test binaries can connect them as start-up does.
set(CRM_PUBLIC_seed seed.hpp)
set(CRM_PUBLIC_centre centre.hpp)
set(CRM_PUBLIC_ai_remote ai_remote.hpp)
set(CRM_PUBLIC_core core.hpp)
set(CRM_PUBLIC_lumoai lumoai.hpp forward.hpp)
set(CRM_PUBLIC_flow flow.hpp forward.hpp)
set(CRM_PUBLIC_insight insight.hpp)
set(CRM_PUBLIC_sync sync.hpp forward.hpp)
set(CRM_PUBLIC_lib domains.hpp)

# core's hooks (the members of core::Hooks), each with the function core calls
# it through and then the domains above core that may call that function too.
# A hook is core's own call: core calls every one itself. A hook that core never
# calls would only carry one domain's call up to another; a domain that needs
# another's work above it is handed a typed interface by lib instead.
set(CRM_HOOKS lead_event lead_events score_lead score_new_lead lead_brief daily_score_pass call_queue_size)
set(CRM_HOOK_lead_event announce_lead_event flow insight)
set(CRM_HOOK_lead_events lead_events)
set(CRM_HOOK_score_lead score_lead)
set(CRM_HOOK_score_new_lead score_new_lead)
set(CRM_HOOK_lead_brief lead_brief)
set(CRM_HOOK_daily_score_pass daily_score_pass)
set(CRM_HOOK_call_queue_size call_queue_size)

# The domains' namespaces, by domain: each is the domain's name but sync's.
set(CRM_NAMESPACE_sync crm_sync)
function(crm_namespaces out)
  set(names "")
  foreach(domain IN LISTS CRM_DOMAINS)
    if(DEFINED CRM_NAMESPACE_${domain})
      list(APPEND names ${CRM_NAMESPACE_${domain}})
    else()
      list(APPEND names ${domain})
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The code of `file`: its // comments cut off, every namespace alias
# (`namespace x = crm_sync;`) written out as the namespace it stands for, so
# that `x::install` reads as `crm_sync::install`, and every name a domain's
# namespace lends by `using` written with that namespace: each name of a
# using-declaration (`using core::score_lead;`), and for a using-directive
# (`using namespace core;`) the names that match `bare` (a regular expression
# without groups; empty: none), so that a bare `score_lead(` reads as
# `core::score_lead(`. Semicolons stay: each ends an element of the CMake list
# the caller may make of the code.
function(crm_code_of file bare out)
  file(READ ${file} text)
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  # Brackets would keep a CMake list from splitting at a semicolon.
  string(REPLACE "[" "<bracket>" text "${text}")
  string(REPLACE "]" "<bracket>" text "${text}")
  string(REGEX MATCHALL "namespace[ \t\n]+[A-Za-z_][A-Za-z0-9_]*[ \t\n]*=[ \t\n]*[A-Za-z_:][A-Za-z0-9_:]*" aliases
         "${text}")
  foreach(alias IN LISTS aliases)
    string(REGEX REPLACE "^namespace[ \t\n]+([A-Za-z0-9_]+)[ \t\n]*=[ \t\n]*:*([A-Za-z0-9_:]+)$" "\\1;\\2" parts
           "${alias}")
    list(GET parts 0 name)
    list(GET parts 1 target)
    set(alias_${name} ${target})
    string(REGEX REPLACE "(^|[^A-Za-z0-9_:])${name}::" "\\1${target}::" text "${text}")
  endforeach()
  if(NOT text MATCHES "using[ \t\n]")
    set(${out} "${text}" PARENT_SCOPE)
    return()
  endif()
  crm_namespaces(namespaces)
  list(JOIN namespaces "|" any_namespace)
  string(REGEX MATCHALL "using[ \t\n]+:*(${any_namespace})::[A-Za-z_][A-Za-z0-9_]*" declared "${text}")
  foreach(declaration IN LISTS declared)
    string(REGEX REPLACE "^using[ \t\n]+:*" "" name "${declaration}")
    string(REGEX REPLACE "::.*$" "" space "${name}")
    string(REGEX REPLACE "^.*::" "" name "${name}")
    crm_write_out_bare(text "${name}" ${space})
  endforeach()
  if(bare)
    string(REGEX MATCHALL "using[ \t\n]+namespace[ \t\n]+:*[A-Za-z_][A-Za-z0-9_]*" directives "${text}")
    foreach(directive IN LISTS directives)
      string(REGEX REPLACE "^using[ \t\n]+namespace[ \t\n]+:*" "" space "${directive}")
      if(DEFINED alias_${space})
        set(space ${alias_${space}})
      endif()
      if(space IN_LIST namespaces)
        crm_write_out_bare(text "${bare}" ${space})
      endif()
    endforeach()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes every bare use of the names matching `names` in the variable `text`
# as `space::name`: a name not already qualified, nor a member after `.` or
# `->`. Twice, since one match takes the character before the next.
macro(crm_write_out_bare text names space)
  foreach(pass 1 2)
    string(REGEX REPLACE "(^|[^A-Za-z0-9_:.>])(${names})([^A-Za-z0-9_]|$)" "\\1${space}::\\2\\3" ${text}
           "${${text}}")
  endforeach()
endmacro()

# The lines of `file` that hold `pattern` once its code is read as
# crm_code_of reads it (with `bare` for the names a using-directive lends).
function(crm_code_lines file pattern bare out)
  crm_code_of(${file} "${bare}" text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(kept "")
  foreach(code IN LISTS lines)
    if(code MATCHES "${pattern}")
      list(APPEND kept "${code}")
    endif()
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# The hand-ins one statement of src/lib makes, as the names the README lists:
# lib hands a domain work of another through the domain's setter given a
# function or a lambda (`lumoai::set_calls_and_reports(...)`; a setter of a
# plain value hands nothing in), as an object of a class derived from the
# domain's interface (`: centre::WorkspaceOps`), or as another domain's
# function given to a call of the domain's
# (`db::migrate_schema(conn, &crm_sync::install)`).
function(crm_hand_ins_in statement any_namespace out)
  set(space "[ \t\n]*")
  set(found "")
  set(setters "")
  if(statement MATCHES "&${space}[A-Za-z_]|<bracket>")
    string(REGEX MATCHALL "(${any_namespace})::set_[a-z_]+${space}\\(" setters "${statement}")
  endif()
  foreach(setter IN LISTS setters)
    string(REGEX REPLACE "${space}\\($" "" setter "${setter}")
    list(APPEND found "${setter}")
  endforeach()
  string(REGEX MATCHALL "[^:]:${space}(public${space})?(${any_namespace})::[A-Za-z_]+${space}{" bases "${statement}")
  foreach(base IN LISTS bases)
    string(REGEX REPLACE "^.*(${any_namespace})::([A-Za-z_]+).*$" "\\1::\\2" base "${base}")
    list(APPEND found "${base}")
  endforeach()
  if(NOT setters)
    string(REGEX MATCHALL "(${any_namespace})::[a-z_]+${space}\\(" calls "${statement}")
    string(REGEX MATCHALL "&${space}(${any_namespace})::[a-z_]+" handed "${statement}")
    foreach(function IN LISTS handed)
      string(REGEX REPLACE "^&${space}" "" function "${function}")
      string(REGEX REPLACE "::.*$" "" from "${function}")
      foreach(call IN LISTS calls)
        string(REGEX REPLACE "::.*$" "" to "${call}")
        if(NOT to STREQUAL from)
          list(APPEND found "${function}")
        endif()
      endforeach()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Appends to `problems_var` every hand-in src/lib makes (crm_hand_ins_in) that
# no row of the README's table of hand-ins names in backquotes.
function(crm_check_hand_ins source_dir problems_var)
  set(problems ${${problems_var}})
  # The rows of the hand-ins' table: the lines of the README that begin "| `".
  set(rows "")
  if(EXISTS ${source_dir}/src/README.md)
    file(STRINGS ${source_dir}/src/README.md lines REGEX "^\\| `")
    string(JOIN "\n" rows ${lines})
  endif()
  crm_namespaces(namespaces)
  list(JOIN namespaces "|" any_namespace)
  file(GLOB lib_files ${source_dir}/src/lib/*.cpp ${source_dir}/src/lib/*.hpp)
  foreach(file IN LISTS lib_files)
    file(RELATIVE_PATH relative ${source_dir}/src ${file})
    crm_code_of(${file} "set_[a-z_]+" code)
    foreach(statement IN LISTS code)
      crm_hand_ins_in("${statement}" "${any_namespace}" found)
      foreach(name IN LISTS found)
        string(FIND "${rows}" "`${name}`" listed)
        if(listed EQUAL -1)
          list(APPEND problems "src/${relative} hands in `${name}`, which src/README.md does not list in its table of hand-ins")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${problems_var} "${problems}" PARENT_SCOPE)
endfunction()

# The members of core::Hooks in src/core/core.hpp: the names that end a
# declaration inside `struct Hooks { ... };`.
function(crm_hook_members header out)
  file(READ ${header} text)
  string(FIND "${text}" "struct Hooks {" start)
  if(start EQUAL -1)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "\n};" end)
  string(SUBSTRING "${text}" 0 ${end} body)
  # Brackets and semicolons would split a CMake list of lines of their own.
  string(REPLACE ";" "<semicolon>" body "${body}")
  string(REPLACE "[" "<bracket>" body "${body}")
  string(REPLACE "]" "<bracket>" body "${body}")
  string(REPLACE "\n" ";" lines "${body}")
  set(members "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" code "${line}")
    if(code MATCHES "([a-z_]+)<semicolon>[ \t]*$")
      list(APPEND members ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${members}" PARENT_SCOPE)
endfunction()

# The hook calls (CRM_HOOK_<hook>'s first entries) that core's own .cpp files
# make, unqualified or as core::, leaving out the file that defines them.
function(crm_core_hook_calls source_dir calls out)
  list(JOIN calls "|" any_call)
  set(pattern "(^|[^A-Za-z0-9_.>:])(core::)?(${any_call})[ \t]*\\(")
  set(made "")
  file(GLOB core_files ${source_dir}/src/core/*.cpp)
  foreach(file IN LISTS core_files)
    if(file MATCHES "/hooks\\.cpp$")
      continue()
    endif()
    crm_code_lines(${file} "${pattern}" "" lines)
    foreach(line IN LISTS lines)
      string(REGEX MATCHALL "${pattern}" found "${line}")
      foreach(one IN LISTS found)
        string(REGEX REPLACE "^[^a-z]?(core::)?([a-z_]+)[ \t]*\\($" "\\2" call "${one}")
        list(APPEND made ${call})
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES made)
  set(${out} "${made}" PARENT_SCOPE)
endfunction()

# Appends to `problems_var` what is wrong with core's hooks under `source_dir`:
# a member of core::Hooks missing from CRM_HOOKS (or the other way round), a
# hook core never calls itself (where the tree has core.hpp, and wherever a
# domain above core calls it), and a call of a hook by a domain its entry does
# not list.
function(crm_check_hooks source_dir problems_var)
  set(problems ${${problems_var}})
  set(calls "")
  foreach(hook IN LISTS CRM_HOOKS)
    list(GET CRM_HOOK_${hook} 0 call)
    list(APPEND calls ${call})
    set(hook_of_${call} ${hook})
  endforeach()
  list(JOIN calls "|" any_call)
  crm_core_hook_calls(${source_dir} "${calls}" core_calls)

  set(header ${source_dir}/src/core/core.hpp)
  if(EXISTS ${header})
    crm_hook_members(${header} members)
    foreach(member IN LISTS members)
      if(NOT member IN_LIST CRM_HOOKS)
        list(APPEND problems "core::Hooks has `${member}`, which the hooks' table in cmake/domains.cmake lacks")
      endif()
    endforeach()
    foreach(hook IN LISTS CRM_HOOKS)
      list(GET CRM_HOOK_${hook} 0 call)
      if(NOT hook IN_LIST members)
        list(APPEND problems "the hooks' table in cmake/domains.cmake lists `${hook}`, which core::Hooks lacks")
      elseif(NOT call IN_LIST core_calls)
        list(APPEND problems "core never calls its hook `${hook}` (through `${call}`)")
      endif()
    endforeach()
  endif()

  # Every other folder's calls, written `core::<call>`.
  file(GLOB_RECURSE files ${source_dir}/src/*.cpp ${source_dir}/src/*.hpp)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative ${source_dir}/src ${file})
    string(REGEX MATCH "^[^/]+" owner "${relative}")
    if(owner STREQUAL "core")
      continue()
    endif()
    crm_code_lines(${file} "core::(${any_call})([^A-Za-z0-9_]|$)" "${any_call}" lines)
    foreach(line IN LISTS lines)
      string(REGEX MATCHALL "core::(${any_call})([^A-Za-z0-9_]|$)" found "${line}")
      foreach(one IN LISTS found)
        string(REGEX REPLACE "^core::([a-z_]+).*" "\\1" call "${one}")
        set(callers ${CRM_HOOK_${hook_of_${call}}})
        list(REMOVE_AT callers 0)
        if(NOT call IN_LIST core_calls)
          list(APPEND problems "src/${relative} calls core's hook `${call}`, which core never calls itself: it only carries ${owner}'s call to the domain that fills it")
        elseif(NOT owner IN_LIST callers)
          list(PREPEND callers core)
          list(JOIN callers ", " callers_text)
          list(APPEND problems "src/${relative} calls core's hook `${call}`, which only ${callers_text} may call")
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES problems)
  set(${problems_var} "${problems}" PARENT_SCOPE)
endfunction()

# Fails when the graph above lists a domain before one it uses, when a file
# under `source_dir`/src names a header by a path that climbs out of its folder
# or from the root (the build sees only each domain's own folder and the public
# headers of the domains it may use, but a quoted include is looked up beside
# the including file first, and a domain's own folder is a link into src: `..`
# from either would reach any folder of src), when
# core's hooks break the rules above, or when src/lib hands in what
# src/README.md's table of hand-ins does not list.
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
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](/|[^\">]*\\.\\.)")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]+)[\">].*" "\\1" header "${line}")
      list(APPEND problems "src/${relative} includes ${header}, a path out of its folder: name the header from its domain (\"core/core.hpp\")")
    endforeach()
  endforeach()

  crm_check_hooks(${source_dir} problems)
  crm_check_hand_ins(${source_dir} problems)

  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Domain dependencies that point the wrong way:\n  ${text}")
  endif()
endfunction()

# As a script: cmake -DCRM_SOURCE_DIR=<tree> -P cmake/domains.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  crm_check_domains(${CRM_SOURCE_DIR})
endif()
