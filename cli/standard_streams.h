// The three standard descriptors, made sure to be taken before any file is
// opened.
#pragma once

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// no file the run opens gets its number (an output opened as descriptor 2
// would receive every message). Each is opened in the direction its stream
// does not use (0 for writing, 1 and 2 for reading): reading or writing it
// fails with EBADF as on a closed descriptor, so an image bound for a
// standard output that was closed is still a write error, and messages to a
// closed standard error are still lost.
void keep_standard_descriptors();
