// Memory set aside so that a request that runs out of memory can still be
// unwound and answered, while the rest of the gateway goes on.
//
// Freeing a parsed JSON value allocates (the library flattens nested values
// onto a stack of its own), and a destructor that cannot allocate during
// unwinding ends the process. With the reserve installed, an allocation that
// fails outside unwinding throws std::bad_alloc as usual; one that fails
// while an exception unwinds the stack gets memory from the reserve instead.
#pragma once

namespace sorrel {

// Sets the reserve aside (64 MiB of address space, untouched until used) and
// installs the new-handler that spends it. Call once, before serving.
void installMemoryReserve();

// Sets aside again what unwinding spent of the reserve, as far as memory
// allows now; call once a request that ran out of memory has let go of it.
void replenishMemoryReserve();

}  // namespace sorrel
