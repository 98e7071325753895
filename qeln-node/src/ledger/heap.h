#pragma once
// Handing freed heap back to the system after a large load, replay or sync
// attempt: the allocator otherwise keeps those pages for the process.

namespace qeln {

// glibc's malloc_trim. A sanitizer build replaces the allocator, and there
// glibc's own heap is never set up by an ordinary malloc, so two threads'
// first trims would both set it up at once: it does nothing there.
void return_freed_heap() noexcept;

}  // namespace qeln
