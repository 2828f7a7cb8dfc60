// The histogram's order: the colours by bucket, newest first within a
// bucket, as chains of a table of HISTOGRAM_BUCKETS buckets would list them.
#pragma once
#include <cstddef>

#include "quantize/histogram/histogram.h"

// The histogram of the colours met, in the order chains of buckets would
// give: bucket order, newest first within a bucket, by a stable counting
// sort on the bucket number taking the colours newest first. Many colours
// are sorted in one pass over all 20023 buckets; few in two passes of eight
// bits, whose tables cost far less to clear and to sum. It takes `space`
// (the counter's index, `space_bytes` long), and writes the histogram there,
// and the bucket numbers after it, where they fit: an image's first touch of
// a page costs more than sorting a few entries into it.
// Null when out of memory (`space` is then freed too).
color_hist_entry *in_bucket_order(const counted_colors &colors, void *space, std::size_t space_bytes);
