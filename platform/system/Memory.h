// How the process's allocator gives memory back: task threads come and go, and what one of
// them allocated for a large request must not stay with the process once the task is over.
#pragma once

namespace kw::plat {

// Once at program start, before other threads exist: few allocator arenas, and large blocks
// always mapped on their own (the allocator's own rule would raise that bound after each large
// block freed, so that later large blocks stay in the arenas).
void ConfigureAllocator();

// Hands the free memory of every arena back to the system (after a task has ended).
void ReturnFreeMemory();

}  // namespace kw::plat
