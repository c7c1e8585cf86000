#include "lib/malloc_settings.hpp"

#include <malloc.h>

namespace lib {
namespace {

// Blocks from this size up are mapped from the system for themselves.
constexpr int kOwnMappingBytes = 1 << 20;
// Free memory at the top of a heap past this size goes back to the system.
constexpr int kHeapTopKeptBytes = 64 << 20;

// Every worker thread of the engine would otherwise get a malloc arena of its
// own; the arenas of threads that come and go keep their freed memory, and
// the window's program grew by about 40 MiB while the pages were walked.
constexpr int kWindowMallocArenas = 2;
// glibc gives a thread that allocates while others do an arena of its own,
// up to eight per core, and each reserves 64 MiB of address space however
// little it holds: with many answers nobody read, the bridge's workers took
// 5 GB of address space at 0.3 GB resident, and a cap on the address space
// failed allocations with memory to spare. Four arenas keep the workers'
// allocations apart enough.
constexpr int kBridgeMallocArenas = 4;

}  // namespace

void configure_malloc(ProcessKind kind) {
  // An answer of several MB is built on whichever worker takes it, and each
  // worker's heap kept what its answers took once they were sent or closed:
  // hundreds of MB nobody used after many unread lists. Mapped for
  // themselves, such blocks go back to the system when freed. Fixing that
  // size also fixes the heap trim at its small default, and trimming after
  // nearly every free made a typical lead read 80 % slower: the heaps keep
  // their tops as before.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kHeapTopKeptBytes);
  mallopt(M_ARENA_MAX, kind == ProcessKind::window ? kWindowMallocArenas : kBridgeMallocArenas);
}

void give_back_free_memory() { malloc_trim(0); }

}  // namespace lib
