// WorkerShares: the forked range workers of the whole process, shared among
// the client addresses that have accelerated transfers under way. The pool
// holds HttpShrimp::maxForkedShrimps; no address takes more than its share
// of it (getShare), so that one client's many slow downloads leave workers
// for the transfers of every other client. Static: one pool for the
// process, under a lock of its own, so any thread may call it.
#ifndef SHOAL_WORKERSHARES_H
#define SHOAL_WORKERSHARES_H

#include <cstdint>
#include <map>

#include "base/mutex.h"

class WorkerShares {
public:
    // The share of a pool of __pool workers that one address may hold while
    // __addresses addresses have transfers: an even share among them, and
    // never more than a quarter of the pool, so that clients still to come
    // find workers; but at least one transfer's forks
    // (BlockChain::maxWorkers - 1), and never more than the pool.
    static int getShare(int __pool, int __addresses);

    // A transfer of the client at __client (an IPv4 address in network
    // order) begins or ends.
    static void joinTransfer(uint32_t __client) EXCLUDES(lock);
    static void leaveTransfer(uint32_t __client) EXCLUDES(lock);
    // Takes one worker for a transfer of __client, from a pool of __pool:
    // false when the pool is spent or __client holds its share already.
    static bool takeWorker(uint32_t __client, int __pool) EXCLUDES(lock);
    // Gives back a worker that takeWorker gave __client.
    static void releaseWorker(uint32_t __client) EXCLUDES(lock);
    // The workers held by __client, and by every address together.
    static int getWorkers(uint32_t __client) EXCLUDES(lock);
    static int getTotalWorkers() EXCLUDES(lock);

private:
    struct Holder {
        int transfers = 0; // transfers under way
        int workers = 0;   // forked workers not yet given back
    };
    // An address's entry goes once it has neither.
    static void dropIfIdle(std::map<uint32_t, Holder>::iterator __holder) REQUIRES(lock);

    static Mutex lock;
    static std::map<uint32_t, Holder> holders GUARDED_BY(lock);
    static int totalWorkers GUARDED_BY(lock);
};

#endif
