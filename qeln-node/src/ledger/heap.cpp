#include "ledger/heap.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QELN_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QELN_OWN_ALLOCATOR 1
#endif
#endif

namespace qeln {

void return_freed_heap() noexcept {
#ifndef QELN_OWN_ALLOCATOR
  malloc_trim(0);
#endif
}

}  // namespace qeln
