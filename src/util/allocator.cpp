// Linked into every program (outside sanitizer builds): mimalloc becomes the process-wide allocator.
// Its new/delete overrides route C++ allocations to it; linking the shared library first covers malloc.
#include <mimalloc-new-delete.h>
