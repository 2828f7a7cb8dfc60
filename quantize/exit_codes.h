// Statuses that end the whole process from inside a computing stage.
#pragma once

enum exit_code : int {
  EXIT_NOMEM_BOX_VECTOR = 6,
  EXIT_NOMEM_HASH_NODE = 7,
  EXIT_NOMEM_HASH_TABLE = 8,
  EXIT_NOMEM_HISTOGRAM = 9,
  EXIT_NOMEM_ERROR_ROWS = 12,
};
