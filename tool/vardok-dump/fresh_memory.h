// Memory a search writes its output and reads into: fresh pages each cost a fault, and a
// search of a few seconds touches tens of megabytes of them.
#pragma once

#include <cstddef>

namespace vardok {

// Keeps what this process frees for its later buffers instead of handing it back to the
// system at once (the reader's buffers come and go with each part of an input). Called
// once, before reading starts.
void KeepFreedMemory();

// Maps the pages of [data, data + size) in one call, in huge pages where the system
// offers them, instead of one fault per page as they are first written. For buffers that
// will be filled whole. Does nothing where the system cannot.
void PrefaultForWriting(char* data, size_t size);

}  // namespace vardok
