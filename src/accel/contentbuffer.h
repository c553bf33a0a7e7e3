// ContentBuffer: one block of the body of an accelerated transfer, held whole
// in memory from the moment it is cut until it has been sent to the client.
// The blocks of a transfer form its chain (BlockChain), in
// body order; range workers (HttpShrimp) receive into them, the connection
// thread sends from them and frees them.
//
// Sharing rules:
// - mappedSize, dataBegin and buffer are set before the block enters the
//   chain and never change afterwards.
// - dataEnd is set before the block enters the chain, and only ever lowered
//   afterwards, when a free worker splits the block (AcceleratedTransfer::
//   splitBlock, through TransferWorker::shortenBlock): under the transfer's
//   lock and, while a worker holds the block, that worker's own lock, never
//   below the fill position. A reader that loads
//   the end it had before only waits longer for the block to fill.
// - Only the block's worker writes bytes and writePos, under the worker's own
//   lock; bytes are stored before writePos (release), so whoever loads
//   writePos (acquire) sees them. Bytes once counted in writePos are never
//   written again.
// - worker is changed under the transfer's lock, or by the worker itself
//   (under its own lock) when it lets the block go.
// - readPos belongs to the connection thread alone.
// - seams are added by the block's worker and read by the connection thread,
//   under seamLock; a seam is added before writePos counts its first byte.
#ifndef SHOAL_CONTENTBUFFER_H
#define SHOAL_CONTENTBUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"

// Linux 5.14's; where the headers lack it, an older kernel refuses the call.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

class TransferWorker;

struct ContentBuffer {
    // The storage is mapped for the block alone, so that it goes back to the
    // system the moment it is unmapped: blocks of megabytes, cut and freed by
    // different threads, would otherwise stay with the allocator. Its pages
    // take memory only once bytes arrive in them. buffer is null when no
    // memory could be had.
    // A split block keeps its whole mapping: the pages past its new end are
    // never written, so they never take memory.
    explicit ContentBuffer(int __size) : buffer(mapStorage(__size)), mappedSize(__size) {}
    ~ContentBuffer() {
        if (buffer && releasedSize < mappedSize)
            munmap(buffer + releasedSize, static_cast<size_t>(mappedSize - releasedSize));
    }

    // Gives the pages of the bytes already sent back to the system, once
    // releaseStep of them have gathered: a block of megabytes that goes
    // slowly to its client then holds only what is still to be sent. The
    // last seamSize bytes sent stay, for the seam behind them. The
    // connection thread, after sending.
    void releaseSent() {
        static const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
        if (readPos <= seamSize)
            return;
        int sent = (readPos - seamSize) / page * page;
        if (sent - releasedSize < releaseStep)
            return;
        munmap(buffer + releasedSize, static_cast<size_t>(sent - releasedSize));
        releasedSize = sent;
    }
    static constexpr int releaseStep = 1024 * 1024;
    static constexpr int seamSize = 4096;

    // Makes the pages of the __size bytes from __from present before a
    // receive writes them there: one call in place of a page fault for
    // every 4 KiB the receive fills. Only room the transfer may hold is
    // asked for, and the block's worker fills it next. A kernel older than
    // 5.14 refuses the call, and the receive faults them in as before. The
    // block's worker. Pages made present before are not asked for again:
    // a slow stream's receives fill a slice's room a few kilobytes at a
    // time, and each would otherwise cost a call for nothing.
    void prepare(int __from, int __size) {
        static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        int from = __from > preparedEnd ? __from : preparedEnd;
        int to = __from + __size;
        if (to <= from)
            return;
        uintptr_t begin = reinterpret_cast<uintptr_t>(buffer + from) & ~(page - 1);
        madvise(reinterpret_cast<void*>(begin), reinterpret_cast<uintptr_t>(buffer + to) - begin,
                MADV_POPULATE_WRITE);
        preparedEnd = to;
    }

    ContentBuffer(const ContentBuffer&) = delete;
    ContentBuffer& operator=(const ContentBuffer&) = delete;

    // The body position of the next byte to receive.
    uint64_t getFillPosition() const {
        return dataBegin + static_cast<uint64_t>(writePos.load(std::memory_order_acquire));
    }
    // The bytes the block holds when full: 0 for a block split at its first
    // byte.
    int getSize() const { return static_cast<int>(dataEnd.load() - dataBegin); }
    // The bytes still to come.
    uint64_t getRest() const { return dataEnd.load() - getFillPosition(); }

    std::atomic<TransferWorker*> worker{nullptr}; // not owned: the worker filling it, or null
    char* buffer;                                 // the block's bytes, owned
    const int mappedSize;                         // the bytes mapped at buffer
    std::atomic<int> writePos{0};                 // bytes received, from the block's first byte
    int readPos = 0;        // bytes sent to the client; connection thread only
    int releasedSize = 0;   // bytes at the start given back; connection thread only
    int preparedEnd = 0;    // bytes made present (prepare); the block's worker only, as its bytes
    uint64_t dataBegin = 0; // body position of the first byte
    std::atomic<uint64_t> dataEnd{0}; // body position just behind the last byte
    std::atomic<int> failures{0};     // attempts to fill it that failed; see HttpShrimp

    // Where the bytes of a range answer begin in the block, and the bytes
    // that answer carried just before that position (at most seamSize): the
    // body's bytes there, if the answer is of the same body. The connection
    // thread compares them with what it sent before it sends a byte of the
    // answer.
    struct Seam {
        uint64_t position;
        std::string before;
    };
    // A range answer for the fill position seamFill ended after bringing the
    // bytes before it up to seamFrom: the next asks from there. Written and
    // read by the worker that holds the block, under its own lock, as bytes
    // are; a stale pair only makes a seam shorter.
    std::atomic<uint64_t> seamFill{UINT64_MAX};
    std::atomic<uint64_t> seamFrom{0};

    // The block's worker, before writePos counts the first byte at
    // __seam.position. Seams come in body order: each at the fill position.
    void addSeam(Seam __seam) EXCLUDES(seamLock) {
        MutexGuard guard(seamLock);
        seams.push_back(std::move(__seam));
    }
    // The position of the first seam at or past __position, or UINT64_MAX.
    uint64_t getNextSeam(uint64_t __position) EXCLUDES(seamLock) {
        MutexGuard guard(seamLock);
        for (const Seam& seam : seams)
            if (seam.position >= __position)
                return seam.position;
        return UINT64_MAX;
    }
    // True when the seam at __position carried what __sent, the bytes sent
    // just before that position, ends with.
    bool isSeamMatched(uint64_t __position, const std::string& __sent) EXCLUDES(seamLock) {
        MutexGuard guard(seamLock);
        for (const Seam& seam : seams)
            if (seam.position == __position)
                return seam.before.size() <= __sent.size() &&
                       __sent.compare(__sent.size() - seam.before.size(), std::string::npos,
                                      seam.before) == 0;
        return true;
    }

private:
    Mutex seamLock;
    std::vector<Seam> seams GUARDED_BY(seamLock);

    // A mapping of __size bytes, or null.
    static char* mapStorage(int __size) {
        void* storage = mmap(nullptr, static_cast<size_t>(__size), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return storage == MAP_FAILED ? nullptr : static_cast<char*>(storage);
    }
};

#endif
