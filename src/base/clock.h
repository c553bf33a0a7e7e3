// Clock: where a part that makes decisions by the time (the accelerated
// transfer and its workers) takes it from, and how it waits for something
// with a time-out. It is given the clock rather than reading the machine's:
// the real one by default, a manual one in tests, whose time moves only when
// the test moves it, so that the decisions can be driven without sleeping.
// Socket time-outs are the kernel's, and stay on the machine's clock.
#ifndef SHOAL_CLOCK_H
#define SHOAL_CLOCK_H

#include <cstdint>

#include "base/signals.h"

class Clock {
public:
    virtual ~Clock() = default;

    // A millisecond tick count that wraps at 32 bits: take elapsed times as
    // unsigned differences of two readings.
    virtual uint32_t now() = 0;
    // Waits until a notice of __signal after __seen comes, or until
    // __milliseconds of this clock have passed (negative: no limit). False
    // when the time ran out; true may also come without a notice, so the
    // caller looks again at what it waits for.
    virtual bool wait(Signal& __signal, uint32_t __seen, int __milliseconds) = 0;

    // The machine's clock (getTickCount). Any thread.
    static Clock& getReal();
};

#endif
