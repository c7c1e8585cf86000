# Benchmarks that run inside the engine: built only on request
# (`cmake --build build --target tick_pass_bench`), never by default or in CI.
add_executable(tick_pass_bench EXCLUDE_FROM_ALL bench/tick_pass.cpp)
target_link_libraries(tick_pass_bench PRIVATE crm_lib PkgConfig::SQLITE)
add_executable(sync_records_bench EXCLUDE_FROM_ALL bench/sync_records.cpp)
target_link_libraries(sync_records_bench PRIVATE crm_sync crm_fake_centre)
add_executable(recording_decode_bench EXCLUDE_FROM_ALL bench/recording_decode.cpp)
target_link_libraries(recording_decode_bench PRIVATE crm_sync)
