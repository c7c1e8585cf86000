// How the program's memory allocator keeps and gives back memory, set once
// for the whole process.
#pragma once

namespace lib {

// What the process runs as: the window, or the engine behind the bridge alone.
enum class ProcessKind { window, bridge };

// Sets malloc up for the program. Called from main before any other thread
// starts (an arena setting reaches only the threads that start after it).
void configure_malloc(ProcessKind kind);

// Gives the pages malloc keeps free in every arena back to the system. It
// walks every arena under its lock: for the end of a burst of large answers,
// never for each request. Any thread.
void give_back_free_memory();

}  // namespace lib
