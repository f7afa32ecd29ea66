#include "g/crypt.h"
