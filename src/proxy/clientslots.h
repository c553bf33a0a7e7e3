// ClientSlots: how many connections each client address holds, against the
// share that one address may hold (MaxClientsPerAddress). A place is claimed
// as a Slot, which gives it back when it is destroyed: each place is given
// back exactly once, by whoever holds the slot last. Any thread, under the
// object's own lock: the listener claims the places of the clients it
// admits, and a connection from a load balancer the place of the client its
// PROXY header names, on its own thread.
#ifndef SHOAL_CLIENTSLOTS_H
#define SHOAL_CLIENTSLOTS_H

#include <netinet/in.h>

#include <map>

#include "base/mutex.h"

class ClientSlots {
public:
    // One place held for an address, or none. Gives it back when destroyed
    // or moved onto; the ClientSlots it came from must outlive it.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& __other) noexcept;
        Slot& operator=(Slot&& __other) noexcept;
        ~Slot() { release(); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // True while it holds a place.
        bool isHeld() const { return owner != nullptr; }
        // Gives the place back now, when one is held.
        void release();

    private:
        friend class ClientSlots;
        ClientSlots* owner = nullptr; // not owned; null when no place is held
        in_addr_t address = 0;        // network byte order
    };

    // At most __share places per address.
    explicit ClientSlots(int __share) : share(__share) {}
    // Every slot must be gone first.
    ~ClientSlots() = default;

    // Claims a place for __address (network byte order) into __slot, which
    // gives back the one it held before. False when the address holds its
    // share already: __slot then holds nothing.
    bool claim(in_addr_t __address, Slot& __slot) EXCLUDES(mutex);
    // The places __address holds.
    int getCount(in_addr_t __address) const EXCLUDES(mutex);

private:
    void giveBack(in_addr_t __address) EXCLUDES(mutex);

    mutable Mutex mutex;
    // The places held per address, none at zero.
    std::map<in_addr_t, int> held GUARDED_BY(mutex);
    const int share;
};

#endif
