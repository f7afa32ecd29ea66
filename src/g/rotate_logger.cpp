#include "g/rotate_logger.h"
