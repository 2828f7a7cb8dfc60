// Every result code and exit status of the system, in one place. The codes
// do not overlap, so one int can carry any of them from a stage up to the
// program, which alone turns them into an exit status.
#pragma once

// Results of converting one file. 0 is success; each other value is also
// the exit status of a run whose last failed file ended with it.
enum quantize_result : int {
  QUANTIZE_OK = 0,
  QUANTIZE_CANNOT_READ = 2,      // the input cannot be opened for reading
  QUANTIZE_OUTPUT_EXISTS = 15,   // the output exists and -force is off
  QUANTIZE_CANNOT_WRITE = 16,    // the output cannot be opened for writing
  QUANTIZE_NOMEM_INDEXED = 17,   // no memory for the indexed rows
  QUANTIZE_REMAP_FAILED = 18,    // the palette ordering's check failed
};

// Results of the PNG layer's operations, stored in the record's status too.
enum rwpng_code : int {
  RWPNG_OK = 0,
  RWPNG_NOT_PNG = 21,           // no PNG signature
  RWPNG_READ_NOMEM = 24,        // structures or buffers not allocated
  RWPNG_READ_FAILED = 25,       // libpng error while reading
  RWPNG_READ_LIMIT = 26,        // more pixels than the record's max_pixels (the library's limit)
  RWPNG_INIT_NOMEM = 34,        // write structures not created
  RWPNG_INIT_FAILED = 35,       // libpng error while writing the header chunks
  RWPNG_WRITE_ALL_FAILED = 45,  // libpng error writing an interlaced image
  RWPNG_WRITE_ROW_FAILED = 55,  // libpng error writing a row or the end
};

// Out of memory inside a computing stage. The stage gives up and returns
// the status that says which allocation failed; the program prints the
// matching message (stage_failure_message) and ends the whole run with the
// status as its exit status.
enum stage_status : int {
  STAGE_OK = 0,
  STAGE_NOMEM_BOX_VECTOR = 6,   // median cut's boxes or colormap
  STAGE_NOMEM_COUNTER = 7,      // the colour counter's list of colours met
  STAGE_NOMEM_TABLE = 8,        // the colour counter's index, or the mapping cache
  STAGE_NOMEM_HISTOGRAM = 9,    // the histogram array
  STAGE_NOMEM_ERROR_ROWS = 12,  // the diffusion's error rows
};

// The message of a stage status, with its two leading blanks and newline;
// null for any other value.
inline const char *stage_failure_message(int status) {
  switch (status) {
    case STAGE_NOMEM_BOX_VECTOR: return "  out of memory allocating box vector\n";
    case STAGE_NOMEM_COUNTER: return "  out of memory computing hash table\n";
    case STAGE_NOMEM_TABLE: return "  out of memory allocating hash table\n";
    case STAGE_NOMEM_HISTOGRAM: return "  out of memory generating histogram\n";
    case STAGE_NOMEM_ERROR_ROWS: return "  out of memory allocating a row\n";
    default: return nullptr;
  }
}

// Exit statuses of the program besides the results above.
enum exit_status : int {
  EXIT_USAGE = 1,        // no colour count, an unknown option, or a count that is not a number
  EXIT_BAD_COUNT = 4,    // a colour count below 2 or above 256
};
