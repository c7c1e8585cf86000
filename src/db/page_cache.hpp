// How many of the file's pages a read-write connection keeps in memory.
#pragma once

#include "db/connection.hpp"

namespace db {

// The page cache a connection from open_connection keeps, in KiB. SQLite's
// default is 2 MB. Today's dashboard and the call queue, which every window's
// events poll rebuilds, read more index pages than that holds, so each request
// read most of them again from the file. 8 MB keeps them between requests; the
// first large report fills the cache to its limit, so this is also what it adds
// to the process's memory. The reader a long read runs on (the follow-ups
// list, the conversations) keeps as many, for the same reason; the readers
// beside a report scan once and keep SQLite's default.
inline constexpr int kPageCacheKiB = 8192;
// SQLite's own default, which a pooled reader keeps unless told otherwise.
inline constexpr int kDefaultPageCacheKiB = 2000;

// The page slots each connection allocates once, in one block, and keeps until
// it closes, in KiB. A commit on any connection empties every other
// connection's cache at its next read, and each page read again then took a
// fresh allocation: spread over the request threads' heaps, those grew and
// faulted in new memory, so opening a lead right after a write of the clock's
// pass cost twice a warm one (1.3 ms more). Half a megabyte holds the pages a
// lead's record reads and adds almost nothing to the process. Every page
// cache takes its slots once it is made, that of a statement's temporary
// table on file too: the connections that write keep those tables in memory,
// whose caches take none (see open_connection).
inline constexpr int kKeptPageSlotsKiB = 512;

// Sets the connection's page cache to `kib` KiB; a smaller cache than before
// gives the pages beyond it back at once. Errors: "error: " and the description.
Result<void> set_page_cache(Connection& conn, int kib);

}  // namespace db
