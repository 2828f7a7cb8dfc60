// A layer that includes one above its station: the layer check must refuse it.
#include "rwpng/rwpng.h"
