/*
 * Keeps a per-address count under one mutex. claim raises an address's count up to the share and
 * binds a Slot to it. The Slot's release lowers the count again; its destructor and a move onto it
 * both run release.
 */
#include "proxy/clientslots.h"

#include <utility>

ClientSlots::Slot::Slot(Slot&& __other) noexcept
    : owner(std::exchange(__other.owner, nullptr)), address(__other.address) {}

ClientSlots::Slot& ClientSlots::Slot::operator=(Slot&& __other) noexcept {
    if (this != &__other) {
        // The place held before goes back first. The self-check keeps a self-move from releasing
        // the place it keeps.
        release();
        owner = std::exchange(__other.owner, nullptr);
        address = __other.address;
    }
    return *this;
}

void ClientSlots::Slot::release() {
    if (ClientSlots* slots = std::exchange(owner, nullptr))
        slots->giveBack(address);
}

bool ClientSlots::claim(in_addr_t __address, Slot& __slot) {
    __slot.release();
    {
        MutexGuard guard(mutex);
        int& count = held[__address];
        if (count >= share) {
            // operator[] inserted a zero entry for a new address. With a share of zero or less
            // that entry is erased, so no address is kept at zero.
            if (count == 0)
                held.erase(__address);
            return false;
        }
        ++count;
    }
    __slot.owner = this;
    __slot.address = __address;
    return true;
}

int ClientSlots::getCount(in_addr_t __address) const {
    MutexGuard guard(mutex);
    auto found = held.find(__address);
    return found == held.end() ? 0 : found->second;
}

void ClientSlots::giveBack(in_addr_t __address) {
    MutexGuard guard(mutex);
    auto found = held.find(__address);
    if (found != held.end() && --found->second == 0)
        held.erase(found);
}
