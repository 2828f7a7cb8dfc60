// The public interface reaching past the pipeline into libpng's layer: the
// layer check must refuse it.
#include "rwpng/rwpng.h"
