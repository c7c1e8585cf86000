# Benchmarks that run inside the engine: built only on request
# (`cmake --build build --target tick_pass_bench`), never by default or in CI.
# crm_bench(<target> <source> [INSIDE <domain>...] LINK <library>...): a
# benchmark sees every domain's public headers, and the internals of the
# domains it names after INSIDE.
function(crm_bench target source)
  cmake_parse_arguments(PARSE_ARGV 2 bench "" "" "INSIDE;LINK")
  add_executable(${target} EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${target} PRIVATE ${bench_LINK})
  crm_public_headers(${target})
  # The tests' support: the fake centre and the scratch folders.
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  crm_reach_inside(${target} ${bench_INSIDE})
endfunction()

crm_bench(tick_pass_bench bench/tick_pass.cpp INSIDE flow LINK crm_lib PkgConfig::SQLITE)
crm_bench(sync_records_bench bench/sync_records.cpp INSIDE sync LINK crm_sync crm_fake_centre)
crm_bench(sync_follow_ups_bench bench/sync_follow_ups.cpp INSIDE sync LINK crm_sync crm_fake_centre)
crm_bench(sync_messages_bench bench/sync_messages.cpp INSIDE sync LINK crm_flow crm_sync crm_fake_centre)
crm_bench(desk_records_pull_bench bench/desk_records_pull.cpp INSIDE sync LINK crm_sync crm_fake_centre
          PkgConfig::SQLITE)
crm_bench(sync_leads_bench bench/sync_leads.cpp INSIDE sync LINK crm_sync crm_fake_centre)
crm_bench(recording_decode_bench bench/recording_decode.cpp INSIDE sync LINK crm_sync)
crm_bench(bulk_change_bench bench/bulk_change.cpp INSIDE lib LINK crm_lib PkgConfig::SQLITE)
