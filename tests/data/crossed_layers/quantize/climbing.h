// An include that climbs out of its layer: refused wherever it points.
#include "../rwpng/rwpng.h"
