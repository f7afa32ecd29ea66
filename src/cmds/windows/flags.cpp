#include "cmds/windows/flags.h"
