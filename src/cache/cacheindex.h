// CacheIndex: the SQLite index of the download cache (CacheStore).
#ifndef SHOAL_CACHEINDEX_H
#define SHOAL_CACHEINDEX_H

class CacheIndex {};

#endif
