/*
 * Counts, for each client address, the transfers under way and the forked workers taken, in one
 * static map under one lock, with a running total across addresses. joinTransfer and leaveTransfer
 * bracket a transfer, and takeWorker and releaseWorker bracket each forked worker. An address's
 * entry is erased whenever both its counts reach zero.
 */
#include "accel/workershares.h"

#include <algorithm>

#include "accel/blockchain.h"

Mutex WorkerShares::lock;
std::map<uint32_t, WorkerShares::Holder> WorkerShares::holders;
int WorkerShares::totalWorkers = 0;

int WorkerShares::getShare(int __pool, int __addresses) {
    // Example: a pool of 32 split among 2 addresses still gives 32 / 4 = 8; among 10 it gives 3,
    // raised to BlockChain::maxWorkers - 1 when that is more.
    int share = __pool / std::max(4, __addresses);
    return std::min(__pool, std::max(BlockChain::maxWorkers - 1, share));
}

void WorkerShares::joinTransfer(uint32_t __client) {
    MutexGuard guard(lock);
    ++holders[__client].transfers;
}

void WorkerShares::leaveTransfer(uint32_t __client) {
    MutexGuard guard(lock);
    auto holder = holders.find(__client);
    if (holder == holders.end())
        return;
    --holder->second.transfers;
    dropIfIdle(holder);
}

bool WorkerShares::takeWorker(uint32_t __client, int __pool) {
    MutexGuard guard(lock);
    // Addresses whose transfers have all ended while their last workers were
    // still being stopped wait for nothing: only those with transfers count.
    int addresses = 0;
    for (const auto& holder : holders)
        addresses += holder.second.transfers > 0;
    // Creates an entry for an unseen address; on refusal, dropIfIdle erases it again if it holds
    // nothing.
    Holder& holder = holders[__client];
    if (totalWorkers >= __pool || holder.workers >= getShare(__pool, std::max(addresses, 1))) {
        dropIfIdle(holders.find(__client));
        return false;
    }
    ++holder.workers;
    ++totalWorkers;
    return true;
}

void WorkerShares::releaseWorker(uint32_t __client) {
    MutexGuard guard(lock);
    auto holder = holders.find(__client);
    // An address with no entry has nothing to give back, so the counts stay untouched.
    if (holder == holders.end())
        return;
    --holder->second.workers;
    --totalWorkers;
    dropIfIdle(holder);
}

int WorkerShares::getWorkers(uint32_t __client) {
    MutexGuard guard(lock);
    auto holder = holders.find(__client);
    return holder == holders.end() ? 0 : holder->second.workers;
}

int WorkerShares::getTotalWorkers() {
    MutexGuard guard(lock);
    return totalWorkers;
}

void WorkerShares::dropIfIdle(std::map<uint32_t, Holder>::iterator __holder) {
    if (__holder->second.transfers <= 0 && __holder->second.workers <= 0)
        holders.erase(__holder);
}
