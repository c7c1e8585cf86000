# The hooks that connect the domains, apart so that test binaries can connect
# them as the program does.
add_library(crm_domains STATIC src/lib/domains.cpp)
crm_domain_headers(crm_domains lib)
target_link_libraries(crm_domains PUBLIC crm_core crm_flow crm_insight crm_lumoai crm_sync)

# Start-up, the router, the bridge, the tick and the window: the only code that
# sees GTK and WebKit.
add_library(crm_lib STATIC
  src/lib/startup.cpp
  src/lib/stop_signals.cpp
  src/lib/router.cpp
  src/lib/bridge.cpp
  src/lib/bridge_connection.cpp
  src/lib/bridge_http.cpp
  src/lib/bridge_lead.cpp
  src/lib/bridge_lead_answers.cpp
  src/lib/bridge_server.cpp
  src/lib/malloc_settings.cpp
  src/lib/tick.cpp
  src/lib/window.cpp)
crm_domain_headers(crm_lib lib)
target_link_libraries(crm_lib PUBLIC crm_domains crm_core crm_seed crm_db crm_sync crm_centre crm_lumoai crm_flow crm_insight
                      Threads::Threads)

add_executable(corvantis-crm src/lib/main.cpp)
crm_domain_headers(corvantis-crm lib)
target_link_libraries(corvantis-crm PRIVATE crm_lib)
