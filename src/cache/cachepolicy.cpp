#include "cache/cachepolicy.h"
