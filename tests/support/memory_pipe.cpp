#include "support/memory_pipe.h"
