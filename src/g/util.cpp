#include "g/util.h"
