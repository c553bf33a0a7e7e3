/*
 * Keeps the keys that are being led in one set under one lock. lead() claims a key, end() releases
 * it and tells the shared signal, and waitEnd() checks the set between waits on that signal.
 */
#include "cache/fetchleads.h"

#include "base/cppthread.h"

Mutex FetchLeads::lock;
std::set<std::string> FetchLeads::led;
Signal FetchLeads::ended;

bool FetchLeads::lead(const std::string& __key) {
    MutexGuard guard(lock);
    return led.insert(__key).second;
}

void FetchLeads::end(const std::string& __key) {
    {
        MutexGuard guard(lock);
        led.erase(__key);
    }
    ended.notify();
}

bool FetchLeads::waitEnd(const std::string& __key, int __milliseconds) {
    const uint32_t start = getTickCount();
    for (;;) {
        // The count is read before the set is checked, so an end() that lands between the check
        // and the wait still moves it.
        const uint32_t seen = ended.getCount();
        {
            MutexGuard guard(lock);
            if (led.count(__key) == 0)
                return true;
        }
        // Unsigned subtraction keeps the elapsed time right across a wrap of the tick counter.
        const uint32_t waited = getTickCount() - start;
        if (waited >= static_cast<uint32_t>(__milliseconds))
            return false;
        ended.wait(seen, __milliseconds - static_cast<int>(waited));
    }
}
