#include "cache/cachestore.h"

std::atomic<CacheStore*> CacheStore::instance{nullptr};
