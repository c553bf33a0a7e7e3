/*
 * Checks for overflow before each step, so that number never passes __max.
 */
#include "base/number.h"

bool readDigits(const std::string& __text, size_t& __pos, uint64_t __max, uint64_t& __value) {
    size_t begin = __pos;
    uint64_t number = 0;
    bool tooLarge = false;
    for (; __pos < __text.size() && __text[__pos] >= '0' && __text[__pos] <= '9'; ++__pos) {
        unsigned digit = static_cast<unsigned>(__text[__pos] - '0');
        // Example with __max 255: after 25, digit 6 gives (255 - 6) / 10 = 24 < 25, so tooLarge;
        // digit 5 gives 25, not less, and 255 is read.
        if (tooLarge || digit > __max || number > (__max - digit) / 10) {
            tooLarge = true;
            continue;
        }
        number = number * 10 + digit;
    }
    if (__pos == begin || tooLarge)
        return false;
    __value = number;
    return true;
}
