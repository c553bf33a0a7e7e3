// Speeds: the one way the proxy turns bytes and milliseconds into a rate.
#ifndef SHOAL_SPEED_H
#define SHOAL_SPEED_H

#include <cstdint>

// The bytes per second of __bytes moved in __milliseconds, which is not 0;
// UINT64_MAX when that does not fit.
inline uint64_t bytesPerSecond(uint64_t __bytes, uint32_t __milliseconds) {
    unsigned __int128 speed = static_cast<unsigned __int128>(__bytes) * 1000 / __milliseconds;
    return speed > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(speed);
}

// __value, or UINT32_MAX when it does not fit in 32 bits.
inline uint32_t clampTo32(uint64_t __value) {
    return __value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(__value);
}

#endif
