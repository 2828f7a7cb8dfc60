// A room of a layer that includes one above its station.
#include "rwpng/rwpng.h"
