# Benchmarks that run inside the engine: built only on request
# (`cmake --build build --target tick_pass_bench`), never by default or in CI.
add_executable(tick_pass_bench EXCLUDE_FROM_ALL bench/tick_pass.cpp)
target_link_libraries(tick_pass_bench PRIVATE crm_lib PkgConfig::SQLITE)
add_executable(sync_records_bench EXCLUDE_FROM_ALL bench/sync_records.cpp)
target_link_libraries(sync_records_bench PRIVATE crm_sync crm_fake_centre)
add_executable(sync_follow_ups_bench EXCLUDE_FROM_ALL bench/sync_follow_ups.cpp)
target_link_libraries(sync_follow_ups_bench PRIVATE crm_sync crm_fake_centre)
add_executable(sync_messages_bench EXCLUDE_FROM_ALL bench/sync_messages.cpp)
target_link_libraries(sync_messages_bench PRIVATE crm_flow crm_sync crm_fake_centre)
add_executable(desk_records_pull_bench EXCLUDE_FROM_ALL bench/desk_records_pull.cpp)
target_link_libraries(desk_records_pull_bench PRIVATE crm_sync crm_fake_centre PkgConfig::SQLITE)
