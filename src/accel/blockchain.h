// BlockChain: the blocks of one accelerated transfer, in body order, and
// where the next block is cut. Workers cut blocks at the cut position and
// fill them; the connection thread sends the first block and frees it once
// it is sent whole and no worker holds it. The chain owns its blocks. It has
// no lock of its own: the transfer holds it under its lock.
//
// The rules of its size: a body the window holds whole is cut at once into
// blocks of an eighth of it each (sizeFirstBlock; never less than
// minBlockSize, so fewer for a body under 512 KiB), and a worker is forked
// for each at the start. A longer body's first block is
// minBlockSize; once it has come, blocks are sized by sizeBlocks from its
// speed, and one worker is forked for each further block (countForks), up
// to maxWorkers in all. Once the whole body is cut, a free worker splits a
// block being fetched (findSplit): the block ends earlier, and a new block
// behind it takes the rest.
#ifndef SHOAL_BLOCKCHAIN_H
#define SHOAL_BLOCKCHAIN_H

#include <cstdint>
#include <deque>

#include "accel/contentbuffer.h"

class BlockChain {
public:
    // The most workers one transfer has: the first and its forks.
    static constexpr int maxWorkers = 8;
    // A body must be longer than minBlockSize to be accelerated, and its
    // first block has that size; later blocks are never smaller, except the
    // last one of the body.
    static constexpr uint32_t minBlockSize = 65536;
    // A block is what the first block's worker receives in this long.
    static constexpr uint32_t blockSeconds = 8;
    // A block being fetched is split only while this much of it is still to
    // come, so that each half is worth a connection of its own.
    static constexpr uint64_t minSplitRest = 128 * 1024;
    // Split points fall on multiples of this, in body positions.
    static constexpr uint64_t splitAlignment = 4096;

    // The chain of a transfer over body positions [__begin, __end): nothing
    // cut yet, blocks of minBlockSize.
    BlockChain(uint64_t __begin, uint64_t __end) : cutPosition(__begin), end(__end) {}
    // Frees the blocks left.
    ~BlockChain();
    BlockChain(const BlockChain&) = delete;
    BlockChain& operator=(const BlockChain&) = delete;

    // The size of the blocks cut once the first has come, for __rest bytes
    // left to cut: what the first block's worker receives in blockSeconds
    // (__perBlockSeconds; 0 when it came faster than the clock can tell), but
    // no more than spreads the rest over maxWorkers, nor a maxWorkers-th of
    // __window; never less than minBlockSize, nor more than the rest.
    static uint32_t sizeBlocks(uint64_t __rest, uint32_t __window, uint32_t __perBlockSeconds);
    // True when a transfer of __length bytes is cut at once: __window holds
    // it whole. Its blocks need no measured speed then: the whole body is
    // fetched at once, and the workers start together.
    static bool cutsAtOnce(uint64_t __length, uint32_t __window) { return __length <= __window; }
    // The size of the first block of a transfer of __length bytes: for one
    // cut at once an eighth of it, and of every block; else minBlockSize
    // (never less than minBlockSize, nor more than __length).
    static uint32_t sizeFirstBlock(uint64_t __length, uint32_t __window);
    // How many workers the worker of the first block forks: one for each
    // further block of __blockSize that the __rest of the body needs, at
    // most maxWorkers - 1.
    static int countForks(uint32_t __blockSize, uint64_t __rest);

    // Sets the size of the blocks cut from now on (sizeBlocks).
    void setBlockSize(uint32_t __size) { blockSize = __size; }
    uint32_t getBlockSize() const { return blockSize; }
    // The size of the next block to cut: the block size, or the rest if less.
    uint32_t getNextSize() const;
    // The body position where the next block is cut, and the transfer's end.
    uint64_t getCutPosition() const { return cutPosition; }
    uint64_t getEnd() const { return end; }
    // True when a block of getNextSize() may be cut now, __sent being the
    // first byte not yet sent: it ends within __window past it, or it is the
    // block after the one being sent, which may always be cut.
    bool mayCut(uint64_t __sent, uint32_t __window) const;
    // Cuts a block of __size bytes at the cut position and appends it. Null,
    // and nothing cut, when no memory could be had for it.
    ContentBuffer* cut(uint32_t __size);

    // The first block, the one being sent; null when the chain is empty.
    ContentBuffer* front() const { return blocks.empty() ? nullptr : blocks.front(); }
    // Frees the first block.
    void freeFront();
    // Every block not yet freed, in body order.
    const std::deque<ContentBuffer*>& getBlocks() const { return blocks; }
    // The block that begins at __position and holds at least a byte, or
    // null.
    ContentBuffer* findAt(uint64_t __position) const;
    // The first block that no worker holds, that is not full, and for which
    // __mayFill holds; or null.
    template <typename MayFill> ContentBuffer* findFree(MayFill __mayFill) const {
        for (ContentBuffer* block : blocks)
            if (!block->worker.load() && block->writePos.load() < block->getSize() &&
                __mayFill(block))
                return block;
        return nullptr;
    }

    // True when __worker, holding __block (null: none), may leave the
    // transfer: the first block not yet full keeps a worker. It is the one
    // the client waits for, and every worker ahead of it may wait for the
    // client: let go, it could stay unfilled for good. So its worker stays,
    // and while it is free no worker leaves (one without a block takes it).
    // True too when every block is full.
    bool maySpare(const TransferWorker* __worker, const ContentBuffer* __block) const {
        for (const ContentBuffer* block : blocks) {
            if (block->writePos.load() >= block->getSize())
                continue;
            const TransferWorker* holder = block->worker.load();
            return block != __block && holder && holder != __worker;
        }
        return true;
    }

    // Where a free worker splits a block: block ends at at, and a new block
    // takes [at, its end).
    struct Split {
        ContentBuffer* block; // null: none
        uint64_t at;
    };
    // The block being fetched (a worker holds it) for which __maySplit
    // holds, with the most bytes still to come, at the middle of those, on a
    // multiple of splitAlignment; none when no such block has minSplitRest
    // to come.
    template <typename MaySplit> Split findSplit(MaySplit __maySplit) const {
        Split best{nullptr, 0};
        uint64_t bestRest = 0;
        for (ContentBuffer* block : blocks) {
            uint64_t rest = block->getRest();
            if (block->worker.load() && rest >= minSplitRest && rest > bestRest &&
                __maySplit(block)) {
                best.block = block;
                bestRest = rest;
            }
        }
        if (best.block) {
            uint64_t middle = best.block->getFillPosition() + bestRest / 2;
            best.at = middle - middle % splitAlignment;
        }
        return best;
    }
    // A block for [__at, __block's end), __at within __block's bytes still
    // to come, not yet in the chain; null when no memory could be had.
    // Its ranges end with it.
    static ContentBuffer* makeTail(const ContentBuffer* __block, uint64_t __at);
    // Puts __tail, made by makeTail for __block, in the chain right behind
    // __block, once __block has been made to end at or past where __tail
    // was to begin: __tail then begins there.
    void insertTail(ContentBuffer* __block, ContentBuffer* __tail);
    // True when the whole body has been cut, and every block sent and freed.
    bool isComplete() const { return blocks.empty() && cutPosition == end; }

private:
    std::deque<ContentBuffer*> blocks; // owned, in body order
    uint64_t cutPosition;
    const uint64_t end;
    uint32_t blockSize = minBlockSize;
};

#endif
