#include "base/number.h"

#include <gtest/gtest.h>

namespace {

// The digits from a position on, up to the first other character, within a
// limit; every caller's own form (blanks, sign, trailing text) is pinned by
// the tests of that caller.
TEST(NumberTest, ReadsTheDigitsUpToTheFirstOtherCharacterWithinTheLimit) {
    const struct {
        const char* text;
        size_t pos;
        uint64_t max;
        bool read;
        uint64_t value; // when read
        size_t end;     // __pos afterwards
    } cases[] = {
        {"", 0, 100, false, 0, 0},
        {"abc", 0, 100, false, 0, 0},
        {" 12", 0, 100, false, 0, 0},
        {"-12", 0, 100, false, 0, 0},
        {"42abc", 0, 100, true, 42, 2},
        {"x:8080/", 2, 65535, true, 8080, 6},
        {"0007", 0, 100, true, 7, 4},
        {"65535", 0, 65535, true, 65535, 5},
        {"65536", 0, 65535, false, 0, 5},
        {"99999999999999999999999 ", 0, 65535, false, 0, 23},
        {"0", 0, 0, true, 0, 1},
        {"5", 0, 0, false, 0, 1},
        {"18446744073709551615", 0, UINT64_MAX, true, UINT64_MAX, 20},
        {"18446744073709551616", 0, UINT64_MAX, false, 0, 20},
    };
    for (const auto& c : cases) {
        size_t pos = c.pos;
        uint64_t value = 12345;
        EXPECT_EQ(readDigits(c.text, pos, c.max, value), c.read) << c.text;
        EXPECT_EQ(value, c.read ? c.value : 12345u) << c.text;
        EXPECT_EQ(pos, c.end) << c.text;
    }
}

} // namespace
