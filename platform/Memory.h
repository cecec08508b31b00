#pragma once

namespace platform {

// Gives the pages the allocator holds free back to the system. Memory freed
// on one thread stays with that thread's own heap, where work on other
// threads never reuses it: after a large pass that freed much (the headers
// of thousands of files), the process would otherwise keep its peak.
void returnFreedMemory();

}  // namespace platform
