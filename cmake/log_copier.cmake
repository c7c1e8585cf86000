# The workspace's log is copied into its file, or its file cut, by the log
# keeper alone (src/db/log_keeper.cpp, through a copy's turn or a hold of the
# lock): a copy made elsewhere synced the disk under whatever hold was running.
# Fails on any other source file of CRM_SOURCE_DIR that asks SQLite for a
# checkpoint, by its function or by its pragma.
file(GLOB_RECURSE sources "${CRM_SOURCE_DIR}/*.cpp" "${CRM_SOURCE_DIR}/*.hpp")
foreach(source IN LISTS sources)
  if(source MATCHES "/db/log_keeper\\.cpp$")
    continue()
  endif()
  file(STRINGS "${source}" copies REGEX "wal_checkpoint")
  if(copies)
    file(RELATIVE_PATH name "${CRM_SOURCE_DIR}" "${source}")
    message(FATAL_ERROR "${name} copies the log itself; only the log keeper copies it")
  endif()
endforeach()
