#include "g/log.h"

int main() { lp::log::Info("starting"); }
