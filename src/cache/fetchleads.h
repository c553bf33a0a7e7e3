// FetchLeads: which client leads the fetch of a key the store does not hold
// yet. Clients that ask for one URL together would each go to the origin
// before the first answer's head came and made a stored object they could
// follow; so the first leads, and the others wait until it has made the
// object (and follow it) or found its answer not to be stored (and go to
// the origin themselves). Any thread.
#ifndef SHOAL_FETCHLEADS_H
#define SHOAL_FETCHLEADS_H

#include <set>
#include <string>

#include "base/mutex.h"
#include "base/signals.h"

class FetchLeads {
public:
    // True when the caller now leads the fetch of __key: nobody did.
    static bool lead(const std::string& __key) EXCLUDES(lock);
    // The leader of __key is done: its object is made, or will not be.
    static void end(const std::string& __key) EXCLUDES(lock);
    // Waits until nobody leads __key, at most __milliseconds. False when the
    // time ran out.
    static bool waitEnd(const std::string& __key, int __milliseconds) EXCLUDES(lock);

private:
    static Mutex lock;
    static std::set<std::string> led GUARDED_BY(lock);
    static Signal ended; // told at every end()
};

#endif
