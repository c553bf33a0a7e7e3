/*
 * Keeps the blocks of one accelerated transfer and sizes them from the body length, the window and
 * the measured speed. cut appends blocks at an advancing cut position, so the blocks stay
 * contiguous and in body order. makeTail and insertTail split a block being fetched, and freeFront
 * drops the sent head.
 */
#include "accel/blockchain.h"

#include <algorithm>

BlockChain::~BlockChain() {
    for (ContentBuffer* block : blocks)
        delete block;
}

// Example: 10 MiB left, a 4 MiB window and speed 0 (untimed) gives 1310720, then capped to 524288
// by the window, well above minBlockSize.
uint32_t BlockChain::sizeBlocks(uint64_t __rest, uint32_t __window, uint32_t __perBlockSeconds) {
    // Positions are 64-bit; a block is at most a maxWorkers-th of the window
    // (or the least block), so its size fits in 32 bits.
    uint64_t size = __rest / maxWorkers + (__rest % maxWorkers != 0);
    size = std::min<uint64_t>(size, __window / maxWorkers);
    if (__perBlockSeconds != 0)
        size = std::min<uint64_t>(size, __perBlockSeconds);
    size = std::max<uint64_t>(size, minBlockSize);
    return static_cast<uint32_t>(std::min(size, __rest));
}

uint32_t BlockChain::sizeFirstBlock(uint64_t __length, uint32_t __window) {
    uint64_t size = minBlockSize;
    if (cutsAtOnce(__length, __window))
        size = std::max<uint64_t>(size, __length / maxWorkers + (__length % maxWorkers != 0));
    return static_cast<uint32_t>(std::min(size, __length));
}

int BlockChain::countForks(uint32_t __blockSize, uint64_t __rest) {
    if (__blockSize == 0)
        return 0;
    uint64_t blocks = __rest / __blockSize + (__rest % __blockSize != 0);
    // The first block's own worker is already one of maxWorkers, so it forks at most seven.
    return static_cast<int>(std::min<uint64_t>(blocks, maxWorkers - 1));
}

uint32_t BlockChain::getNextSize() const {
    uint64_t rest = end - cutPosition;
    return blockSize == 0 || blockSize > rest ? static_cast<uint32_t>(rest) : blockSize;
}

bool BlockChain::mayCut(uint64_t __sent, uint32_t __window) const {
    // With no block or only the one being sent in the chain, the next block may always be cut,
    // whatever the window.
    return blocks.size() <= 1 || cutPosition + getNextSize() - __sent <= __window;
}

ContentBuffer* BlockChain::cut(uint32_t __size) {
    ContentBuffer* block = new ContentBuffer(static_cast<int>(__size));
    // When allocation fails, cutPosition stays put, so a later cut retries the same position.
    if (!block->buffer) {
        delete block;
        return nullptr;
    }
    block->dataBegin = cutPosition;
    block->dataEnd = cutPosition + __size;
    blocks.push_back(block);
    cutPosition = block->dataEnd;
    return block;
}

void BlockChain::freeFront() {
    delete blocks.front();
    blocks.pop_front();
}

ContentBuffer* BlockChain::findAt(uint64_t __position) const {
    // A block split at its first byte holds none, and the one split off
    // begins at the same position.
    for (ContentBuffer* block : blocks)
        if (block->dataBegin == __position && block->getSize() > 0)
            return block;
    return nullptr;
}

ContentBuffer* BlockChain::makeTail(const ContentBuffer* __block, uint64_t __at) {
    uint64_t end = __block->dataEnd.load();
    ContentBuffer* tail = new ContentBuffer(static_cast<int>(end - __at));
    if (!tail->buffer) {
        delete tail;
        return nullptr;
    }
    tail->dataBegin = __at;
    tail->dataEnd = end;
    return tail;
}

void BlockChain::insertTail(ContentBuffer* __block, ContentBuffer* __tail) {
    // Its mapping covers whatever it is left of its first size.
    __tail->dataBegin = __block->dataEnd.load();
    auto at = std::find(blocks.begin(), blocks.end(), __block);
    // When __block is not found, the tail is appended at the end.
    blocks.insert(at == blocks.end() ? at : at + 1, __tail);
}
