/*
 * Supplies the machine's Clock: one RealClock, made on first use, that reads getTickCount() and
 * leaves waiting to the Signal itself.
 */
#include "base/clock.h"

#include "base/cppthread.h"

namespace {

class RealClock : public Clock {
public:
    uint32_t now() override { return getTickCount(); }
    bool wait(Signal& __signal, uint32_t __seen, int __milliseconds) override {
        return __signal.wait(__seen, __milliseconds);
    }
};

} // namespace

Clock& Clock::getReal() {
    static RealClock real;
    return real;
}
