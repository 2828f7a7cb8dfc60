// A room of quantize/ that includes the top of quantize/, which runs it.
#include "quantize/quantize.h"
