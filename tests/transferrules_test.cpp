// The rules of an accelerated transfer, each driven directly, table by
// table, with a clock of the test's own: the size of blocks and the number of
// workers, the room a worker may receive into, the judge of the client's
// pace, the judge of a worker's pace and of a stalled transfer, the checks
// of every range answer, and the wake-ups that replace polling.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accel/acceleratedtransfer.h"
#include "accel/blockchain.h"
#include "accel/clientpace.h"
#include "accel/httpshrimp.h"
#include "accel/memorybudget.h"
#include "accel/transferbody.h"
#include "accel/workershares.h"
#include "base/signals.h"
#include "http/httpresponse.h"
#include "testsupport.h"

namespace {

const uint64_t mib = 1024 * 1024;
const uint64_t past4GiB = (uint64_t{1} << 32) + 3 * mib;

// The response whose head is __head (without its empty line).
struct Answer {
    explicit Answer(const std::string& __head) {
        test::TcpPair pair;
        std::string head = __head + "\r\n\r\n";
        pair.near->send(head.data(), static_cast<int>(head.size()));
        parsed = response.parseResponse(pair.far.get());
    }
    HttpResponse response;
    bool parsed = false;
};

// The first answer of a transfer of __length bytes, with an ETag.
Answer wholeBody(uint64_t __length) {
    return Answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(__length) +
                  "\r\nETag: \"v1\"");
}

// The average speed counts every millisecond, not whole seconds: 4,000,000
// bytes in 1.9 s are 2,105 kB/s, not 4,000.
TEST(AverageSpeedTest, CountsMilliseconds) {
    const struct {
        uint64_t bytes;
        uint32_t milliseconds;
        uint64_t speed;
    } speeds[] = {
        {4000000, 1900, 2105},       {4000000, 999, 4004},
        {65537, 0, 65537},                                               // within one tick
        {UINT32_MAX, 1, UINT32_MAX}, {UINT64_MAX, 1, UINT64_MAX / 1000}, // no overflow on the way
    };
    for (const auto& s : speeds) {
        EXPECT_EQ(AcceleratedTransfer::averageSpeed(s.bytes, s.milliseconds), s.speed)
            << s.bytes << " bytes in " << s.milliseconds << " ms";
    }
}

TEST(BlockChainTest, SpreadsTheBodyOverEightWorkersAndForksPerFurtherBlock) {
    const uint32_t first = BlockChain::minBlockSize;
    const uint32_t window = MemoryBudget::getWindow();
    const uint32_t largest = MemoryBudget::getMaxBlockSize();
    const struct {
        uint64_t length;
        uint32_t eightSeconds; // 0: faster than the clock can tell
        uint32_t size;
        uint64_t cut = first; // where the next block is cut
    } sizes[] = {
        {mib, 0, (mib - first) / 8},                  // eight workers even for 1 MiB
        {mib, 16 * mib, (mib - first) / 8},           // at 2 MiB/s
        {256 * 1024, 0, first},                       // never below the least block
        {64 * mib, 16 * mib, (64 * mib - first) / 8}, // one block per worker
        {64 * mib, 1024000, 1024000},                 // eight seconds' worth
        {64 * mib, 1, first},
        {256 * mib, 0, largest}, // an eighth of the window
        {UINT32_MAX, UINT32_MAX, largest},
        {first + 1, 0, 1},                 // only the rest
        {first + 9, 0, first + 9 - first}, // not spread below the least block
        // Bodies of 4 GiB and more: positions are 64-bit.
        {past4GiB, 0, largest},
        {past4GiB, 1024000, 1024000},
        {uint64_t{1} << 40, 0, largest},
        {past4GiB, 0, first, past4GiB - 100000}, // the last blocks, past 2^32
        {past4GiB, 0, 1000, past4GiB - 1000},    // only the rest
        // Across 2^32: the rest, 3,146,728 bytes, over eight workers.
        {past4GiB, 0, 393341, (uint64_t{1} << 32) - 1000},
    };
    for (const auto& s : sizes) {
        EXPECT_EQ(BlockChain::sizeBlocks(s.length - s.cut, window, s.eightSeconds), s.size)
            << s.length << " " << s.eightSeconds << " at " << s.cut;
    }

    // The window is the transfer's share of the budget of every transfer.
    const uint64_t budget = MemoryBudget::maxTotalBufferedBytes.exchange(16 * mib);
    MemoryBudget::joinTransfer();
    EXPECT_EQ(BlockChain::sizeBlocks(256 * mib, MemoryBudget::getWindow(), 0), 2 * mib);
    MemoryBudget::joinTransfer();
    EXPECT_EQ(BlockChain::sizeBlocks(256 * mib, MemoryBudget::getWindow(), 0), mib);
    MemoryBudget::leaveTransfer();
    MemoryBudget::leaveTransfer();
    MemoryBudget::maxTotalBufferedBytes = budget;

    const struct {
        uint32_t blockSize;
        uint64_t rest;
        int forks;
    } forks[] = {
        {1024000, 2000000 - 65536, 2},
        {1024000, 10000000 - 65536, 7},
        {largest, 1, 1},
        {largest, 2 * uint64_t{largest}, 2},
        {largest, 0, 0},
        {largest, uint64_t{1} << 32, 7},
        {largest, past4GiB - first, 7},
    };
    for (const auto& f : forks) {
        EXPECT_EQ(BlockChain::countForks(f.blockSize, f.rest), f.forks)
            << f.blockSize << " " << f.rest;
    }

    // A body the window holds whole is cut at once into eighths, each
    // fetched by a worker of its own from the start: seven forks.
    const struct {
        uint64_t length;
        bool atOnce;
        uint32_t first;
    } firsts[] = {
        {first + 1, true, first},         // the least block, and the rest
        {8 * first - 8, true, first},     // an eighth below the least block
        {8 * first + 8, true, first + 1}, // rounded up: eight blocks cover it
        {4 * mib, true, mib / 2},
        {window, true, largest},              // the largest that fits
        {uint64_t{window} + 1, false, first}, // measured from the first block
        {past4GiB, false, first},
    };
    for (const auto& f : firsts) {
        EXPECT_EQ(BlockChain::cutsAtOnce(f.length, window), f.atOnce) << f.length;
        EXPECT_EQ(BlockChain::sizeFirstBlock(f.length, window), f.first) << f.length;
        if (f.atOnce && f.first > first) {
            EXPECT_EQ(BlockChain::countForks(f.first, f.length - f.first), 7) << f.length;
        }
    }
}

// Blocks are cut in order up to the end, never beyond the window past the
// client except the block after the one being sent; a free block is one no
// worker holds and that is not full.
TEST(BlockChainTest, CutsWithinTheWindowAndFindsFreeBlocks) {
    BlockChain chain(1000, 1000 + 3 * 65536 + 10);
    ASSERT_EQ(chain.getNextSize(), BlockChain::minBlockSize);
    ContentBuffer* first = chain.cut(chain.getNextSize());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dataBegin, 1000u);
    EXPECT_EQ(chain.getCutPosition(), 1000u + 65536);
    // The block after the one being sent may always be cut.
    EXPECT_TRUE(chain.mayCut(1000, 0));
    chain.setBlockSize(2 * 65536);
    ContentBuffer* second = chain.cut(chain.getNextSize());
    ASSERT_TRUE(second);
    // A third one ends 3 * 65536 + 10 past the client: only within such a
    // window.
    EXPECT_EQ(chain.getNextSize(), 10u);
    EXPECT_FALSE(chain.mayCut(1000, 3 * 65536 + 9));
    EXPECT_TRUE(chain.mayCut(1000, 3 * 65536 + 10));
    ContentBuffer* last = chain.cut(chain.getNextSize());
    ASSERT_TRUE(last);
    EXPECT_EQ(chain.getNextSize(), 0u);
    EXPECT_EQ(chain.findAt(1000 + 65536), second);
    EXPECT_EQ(chain.findAt(1001), nullptr);

    auto any = [](const ContentBuffer*) { return true; };
    EXPECT_EQ(chain.findFree(any), first);
    first->writePos = first->getSize(); // full
    EXPECT_EQ(chain.findFree(any), second);
    second->worker = reinterpret_cast<TransferWorker*>(second); // held
    EXPECT_EQ(chain.findFree(any), last);
    EXPECT_EQ(chain.findFree([&](const ContentBuffer* __block) { return __block != last; }),
              nullptr);
    second->worker = nullptr;

    EXPECT_FALSE(chain.isComplete());
    for (int i = 0; i < 3; ++i)
        chain.freeFront();
    EXPECT_TRUE(chain.isComplete());
}

// A worker beyond the count a transfer may run leaves only while the first
// block not yet full keeps a worker other than itself: the worker of that
// block stays, and while it is free none leaves, so that it never waits
// with every worker ahead of it held back by the client. Blocks full or
// split at their first byte do not count; with every block full, any may
// leave.
TEST(BlockChainTest, FirstBlockNotYetFullKeepsAWorker) {
    const uint32_t size = BlockChain::minBlockSize;
    auto worker = [](int __n) { return reinterpret_cast<TransferWorker*>(uintptr_t{16} * __n); };
    const struct {
        const char* name;
        int filled[3]; // bytes in each block; -1: split at its first byte
        int holder[3]; // the worker of each block; 0: free
        int asking;    // the worker that would leave
        int holds;     // the block it holds; -1: none
        bool spared;
    } cases[] = {
        {"first block's worker", {0, 0, 0}, {1, 2, 3}, 1, 0, false},
        {"a worker behind it", {0, 0, 0}, {1, 2, 3}, 3, 2, true},
        {"first full: the second's worker", {size, 10, 0}, {0, 2, 3}, 2, 1, false},
        {"first full: a worker behind", {size, 10, 0}, {0, 2, 3}, 3, 2, true},
        {"first not full is free", {size, 0, 0}, {0, 0, 3}, 3, 2, false},
        {"first not full is free, no block", {size, 0, 0}, {0, 0, 3}, 4, -1, false},
        {"first held, no block", {5, 0, 0}, {1, 0, 0}, 4, -1, true},
        {"split at its first byte", {-1, 0, 0}, {0, 2, 3}, 3, 2, true},
        {"all full", {size, size, size}, {0, 0, 0}, 4, -1, true},
    };
    for (const auto& c : cases) {
        BlockChain chain(0, 3 * uint64_t{size});
        std::vector<ContentBuffer*> blocks;
        for (int i = 0; i < 3; ++i)
            blocks.push_back(chain.cut(size));
        for (int i = 0; i < 3; ++i) {
            if (c.filled[i] < 0)
                blocks[static_cast<size_t>(i)]->dataEnd = blocks[static_cast<size_t>(i)]->dataBegin;
            else
                blocks[static_cast<size_t>(i)]->writePos = c.filled[i];
            blocks[static_cast<size_t>(i)]->worker = c.holder[i] ? worker(c.holder[i]) : nullptr;
        }
        const ContentBuffer* held = c.holds < 0 ? nullptr : blocks[static_cast<size_t>(c.holds)];
        EXPECT_EQ(chain.maySpare(worker(c.asking), held), c.spared) << c.name;
        for (ContentBuffer* block : blocks)
            block->worker = nullptr;
    }
}

// Once the whole body is cut, a free worker splits the block being fetched
// with the most bytes still to come, at the middle of those, on a multiple
// of 4 KiB: never a block no worker holds, nor one with less than 128 KiB
// to come.
TEST(BlockChainTest, SplitsTheBlockWithTheMostToComeAtItsMiddle) {
    const int kib = 1024;
    struct Block {
        int size;
        int filled;
        bool held;
    };
    const struct {
        const char* name;
        std::vector<Block> blocks;
        int split; // the block split, -1: none
        uint64_t at;
    } cases[] = {
        {"one block", {{512 * kib, 0, true}}, 0, 256 * kib},
        {"the most to come, not the largest",
         {{1024 * kib, 900 * kib, true}, {512 * kib, 0, true}},
         1,
         1280 * kib},
        {"middle on a page", {{512 * kib, 10000, true}}, 0, 266240},
        {"exactly 128 KiB to come", {{512 * kib, 384 * kib, true}}, 0, 448 * kib},
        {"less than 128 KiB to come", {{512 * kib, 384 * kib + 1, true}}, -1, 0},
        {"no worker holds it", {{512 * kib, 0, false}}, -1, 0},
        {"the held one, though another has more to come",
         {{1024 * kib, 0, false}, {256 * kib, 0, true}},
         1,
         1152 * kib},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockChain chain(0, 16 * 1024 * kib);
        std::vector<ContentBuffer*> blocks;
        for (const Block& b : c.blocks) {
            blocks.push_back(chain.cut(static_cast<uint32_t>(b.size)));
            blocks.back()->writePos = b.filled;
            if (b.held)
                blocks.back()->worker = reinterpret_cast<TransferWorker*>(blocks.back());
        }
        BlockChain::Split split = chain.findSplit([](const ContentBuffer*) { return true; });
        EXPECT_EQ(split.block, c.split < 0 ? nullptr : blocks[static_cast<size_t>(c.split)]);
        if (c.split >= 0) {
            EXPECT_EQ(split.at, c.at);
        }
        for (ContentBuffer* block : blocks)
            block->worker = nullptr;
    }
}

// The block split off takes the rest of the block, right behind it in the
// chain, and asks no further than its own end; a block split at its first
// byte holds nothing, and the one behind it is found at that position.
TEST(BlockChainTest, PutsTheBlockSplitOffRightBehindTheBlock) {
    BlockChain chain(1000, 1000 + 3 * 65536);
    ContentBuffer* first = chain.cut(65536);
    ContentBuffer* second = chain.cut(2 * 65536);
    ContentBuffer* tail = BlockChain::makeTail(second, 1000 + 65536 + 4096);
    ASSERT_TRUE(tail);
    second->dataEnd = 1000 + 65536 + 4096;
    chain.insertTail(second, tail);
    ContentBuffer* empty = BlockChain::makeTail(first, 1000);
    ASSERT_TRUE(empty);
    first->dataEnd = 1000;
    chain.insertTail(first, empty);

    ASSERT_EQ(chain.getBlocks().size(), 4u);
    EXPECT_EQ(chain.getBlocks()[0], first);
    EXPECT_EQ(chain.getBlocks()[1], empty);
    EXPECT_EQ(chain.getBlocks()[2], second);
    EXPECT_EQ(chain.getBlocks()[3], tail);
    EXPECT_EQ(first->getSize(), 0);
    EXPECT_EQ(empty->getSize(), 65536);
    EXPECT_EQ(second->getSize(), 4096);
    EXPECT_EQ(tail->getSize(), 2 * 65536 - 4096);
    EXPECT_EQ(tail->dataEnd.load(), chain.getCutPosition());
    EXPECT_EQ(chain.findAt(1000), empty);
    EXPECT_EQ(chain.findAt(1000 + 65536 + 4096), tail);
}

// The room a worker may reserve, with the client and the blocks past 2^32
// or on both sides of it: the block being sent keeps its lead past the
// client; beyond it every block fills only as far as the client's pace, and
// the window, allow.
// An address's share of the forked workers: even among the addresses with
// transfers, at most a quarter of the pool, at least one transfer's forks,
// never more than the pool.
TEST(WorkerSharesTest, SharesThePoolAmongClientAddresses) {
    const struct {
        int pool;
        int addresses;
        int share;
    } cases[] = {
        {256, 1, 64}, {256, 2, 64},  {256, 4, 64}, {256, 8, 32},
        {256, 36, 7}, {256, 100, 7}, {28, 1, 7},   {2, 1, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WorkerShares::getShare(c.pool, c.addresses), c.share)
            << c.pool << " workers, " << c.addresses << " addresses";
}

// Each address takes workers up to its share, and no more than the pool
// holds; what it gives back another may take.
TEST(WorkerSharesTest, HoldsEachAddressToItsShare) {
    const uint32_t first = 0x0100007f, second = 0x0200007f, third = 0x0300007f;
    // Room for two transfers' forks: each address may hold one transfer's.
    const int pool = 2 * (BlockChain::maxWorkers - 1);
    WorkerShares::joinTransfer(first);
    int taken = 0;
    while (taken < pool && WorkerShares::takeWorker(first, pool))
        ++taken;
    EXPECT_EQ(taken, WorkerShares::getShare(pool, 1));
    WorkerShares::joinTransfer(second);
    WorkerShares::joinTransfer(third);
    int secondTaken = 0;
    while (secondTaken < pool && WorkerShares::takeWorker(second, pool))
        ++secondTaken;
    EXPECT_EQ(secondTaken, WorkerShares::getShare(pool, 3));
    // The pool is spent: the third address waits until a worker comes back.
    EXPECT_FALSE(WorkerShares::takeWorker(third, pool));
    WorkerShares::releaseWorker(first);
    EXPECT_TRUE(WorkerShares::takeWorker(third, pool));
    EXPECT_EQ(WorkerShares::getWorkers(third), 1);
    WorkerShares::releaseWorker(third);
    for (int i = 1; i < taken; ++i)
        WorkerShares::releaseWorker(first);
    for (int i = 0; i < secondTaken; ++i)
        WorkerShares::releaseWorker(second);
    for (uint32_t address : {first, second, third})
        WorkerShares::leaveTransfer(address);
    EXPECT_EQ(WorkerShares::getTotalWorkers(), 0);
}

TEST(MemoryBudgetTest, ReservesRoomAcross4GiB) {
    const uint64_t two32 = uint64_t{1} << 32;
    const uint32_t slice = MemoryBudget::receiveSlice;
    const uint32_t lead = MemoryBudget::sendingLead;
    const uint32_t window = 64 * mib;
    const uint64_t unjudged = ClientPace::unjudgedAhead;
    const uint64_t keepsUp = ClientPace::unbounded;
    const struct {
        const char* name;
        uint64_t blockBegin;
        uint64_t position;
        MemoryBudget::Client client; // sent, aheadLimit, window
        uint32_t room;
        uint64_t budget = 0; // of every transfer together, when lowered
    } cases[] = {
        {"the block being sent, begun below 2^32",
         two32 - 65536,
         two32 + 10 + 400000,
         {two32 + 10, unjudged, window},
         lead - 400000},
        // Beyond its lead, within the budget of every transfer.
        {"the block being sent, at its lead",
         two32 - 65536,
         two32 + 10 + lead,
         {two32 + 10, keepsUp, window},
         slice},
        {"the block being sent, at its lead, a budget of one byte",
         two32 - 65536,
         two32 + 10 + lead,
         {two32 + 10, keepsUp, window},
         1,
         1},
        {"the block being sent, within its lead, a budget of one byte",
         two32,
         two32,
         {two32, 0, window},
         slice,
         1},
        {"the block being sent, past 2^32",
         two32 + mib,
         two32 + mib,
         {two32 + mib, keepsUp, window},
         slice},
        {"the block being sent, at the ahead limit of a client not judged yet",
         two32 - 65536,
         two32 + 10 + mib - 1000,
         {two32 + 10, unjudged, window},
         1000},
        {"the next block, past 2^32",
         two32 + 8 * mib,
         two32 + 8 * mib,
         {two32 + mib, keepsUp, window},
         slice},
        {"the next block, at the window",
         two32 - mib / 2,
         two32 + 7 * mib - 1000,
         {two32 - mib, keepsUp, 8 * mib},
         1000},
        {"the next block, past the window",
         two32 - mib / 2,
         two32 + 7 * mib,
         {two32 - mib, keepsUp, 8 * mib},
         0},
        {"the next block, the client not judged yet",
         two32 + 2 * mib,
         two32 + 2 * mib,
         {two32 + mib, unjudged, window},
         0},
        {"a further block, within two seconds of the client",
         two32 + 16 * mib,
         two32 + 20 * mib - 100,
         {two32 + mib, 19 * mib, window},
         100},
        {"a further block, a client that keeps up",
         two32 + 16 * mib,
         two32 + 16 * mib,
         {two32 + mib, keepsUp, window},
         slice},
    };
    const uint64_t budget = MemoryBudget::maxTotalBufferedBytes.load();
    for (const auto& c : cases) {
        if (c.budget != 0)
            MemoryBudget::maxTotalBufferedBytes = c.budget;
        MemoryBudget::Room room = MemoryBudget::getRoom(c.client, c.blockBegin, c.position, slice);
        if (room.bytes > 0 && MemoryBudget::reserve(room))
            MemoryBudget::release(room.bytes);
        else
            room.bytes = 0;
        EXPECT_EQ(room.bytes, c.room) << c.name;
        MemoryBudget::maxTotalBufferedBytes = budget;
    }
}

// "Buffering %P[E/L]": the percentage and the figures of bodies of 4 GiB
// and more, even where E * 100 does not fit in 64 bits.
TEST(TransferBodyTest, ShowsProgressPast4GiB) {
    const struct {
        uint64_t length;
        uint64_t end;
        const char* line;
    } lines[] = {
        {past4GiB, 65536, "Buffering %0[65536/4298113024]"},
        {past4GiB, uint64_t{1} << 32, "Buffering %99[4294967296/4298113024]"},
        {past4GiB, past4GiB, "Buffering %100[4298113024/4298113024]"},
        {uint64_t{1} << 63, uint64_t{1} << 62,
         "Buffering %50[4611686018427387904/9223372036854775808]"},
        {UINT64_MAX, UINT64_MAX - 1, "Buffering %99[18446744073709551614/18446744073709551615]"},
    };
    for (const auto& l : lines) {
        Answer first = wholeBody(l.length);
        ASSERT_TRUE(first.parsed);
        EXPECT_EQ(TransferBody(first.response).makeBufferingLine(l.end), l.line);
    }
}

// Workers ask for exactly what the transfer covers: nothing for the whole
// body from its start, an open range within a "200", a closed one within
// the client's own range.
TEST(TransferBodyTest, AsksForRangesWithinTheTransfer) {
    Answer whole = wholeBody(1000000);
    Answer middle(
        "HTTP/1.1 206 Partial Content\r\nContent-Length: 500\r\nContent-Range: bytes 100-599/1000");
    Answer tail(
        "HTTP/1.1 206 Partial Content\r\nContent-Length: 400\r\nContent-Range: bytes 600-999/1000");
    const struct {
        const HttpResponse& first;
        uint64_t position;
        uint64_t end;
        const char* range;
    } cases[] = {
        {whole.response, 0, UINT64_MAX, ""},
        {whole.response, 0, 1000000, ""},
        {whole.response, 0, 65536, "bytes=0-65535"},
        {whole.response, 65536, UINT64_MAX, "bytes=65536-"},
        {whole.response, 65536, 131072, "bytes=65536-131071"},
        {middle.response, 100, UINT64_MAX, "bytes=100-599"},
        {middle.response, 300, 400, "bytes=300-399"},
        {middle.response, 300, 1000, "bytes=300-599"},
        {tail.response, 600, UINT64_MAX, "bytes=600-"},
        {tail.response, 600, 700, "bytes=600-699"},
    };
    for (const auto& c : cases) {
        TransferBody body(c.first);
        EXPECT_EQ(body.getRange(c.position, c.end), c.range) << c.position << "-" << c.end;
    }
    TransferBody range(middle.response);
    EXPECT_EQ(range.getBegin(), 100u);
    EXPECT_EQ(range.getEnd(), 600u);
    EXPECT_EQ(range.getLength(), 1000u);
}

// Only an answer to the client's one range, whole and of a known length, is
// accelerated as a range.
TEST(TransferBodyTest, AcceleratesOnlyASingleRangeAnswer) {
    const std::string partial = "HTTP/1.1 206 Partial Content\r\n";
    const struct {
        const char* range;   // the client's Range, "" for none
        const char* ifRange; // its If-Range, "" for none
        std::string answer;
        bool single;
    } cases[] = {
        {"bytes=100-", "", partial + "Content-Length: 900\r\nContent-Range: bytes 100-999/1000",
         true},
        {"bytes=100-599", "", partial + "Content-Length: 500\r\nContent-Range: bytes 100-599/1000",
         true},
        {"", "", partial + "Content-Length: 900\r\nContent-Range: bytes 100-999/1000", false},
        {"bytes=100-", "\"v1\"",
         partial + "Content-Length: 900\r\nContent-Range: bytes 100-999/1000", false},
        {"bytes=0-1,5-9", "", partial + "Content-Length: 900\r\nContent-Range: bytes 100-999/1000",
         false},
        {"bytes=100-", "", partial + "Content-Length: 900\r\nContent-Range: bytes 100-999/*",
         false},
        {"bytes=100-", "", partial + "Content-Length: 899\r\nContent-Range: bytes 100-999/1000",
         false},
        {"bytes=100-", "", partial + "Content-Length: 900\r\nContent-Range: bytes 100-999/999",
         false},
        {"bytes=100-", "", "HTTP/1.1 200 OK\r\nContent-Length: 1000", false},
        {"bytes=100-", "",
         partial + "Content-Length: 1\r\nContent-Range: bytes 18446744073709551615-"
                   "18446744073709551615/18446744073709551615",
         false},
    };
    for (const auto& c : cases) {
        HttpMessage request;
        if (*c.range)
            request.setHeader("Range", c.range);
        if (*c.ifRange)
            request.setHeader("If-Range", c.ifRange);
        Answer answer(c.answer);
        ASSERT_TRUE(answer.parsed) << c.answer;
        EXPECT_EQ(TransferBody::isSingleRange(request, answer.response), c.single)
            << c.range << " / " << c.answer;
    }
}

// A range answer is spliced in only when it carries the same body from the
// block's first missing byte on, at least to the block's end.
TEST(TransferBodyTest, TakesOnlyAnswersOfTheSameBodyAtTheRightPlace) {
    Answer first("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v1\"\r\n"
                 "Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT");
    TransferBody body(first.response);
    const std::string same =
        "ETag: \"v1\"\r\nLast-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\nContent-Length: ";
    const std::string partial = "HTTP/1.1 206 Partial Content\r\n";
    const struct {
        const char* name;
        std::string answer;
        uint64_t start;
        uint64_t end;
        bool acceptable;
    } cases[] = {
        {"the range asked for", partial + same + "900\r\nContent-Range: bytes 100-999/1000", 100,
         500, true},
        {"a length given as *", partial + same + "900\r\nContent-Range: bytes 100-999/*", 100, 500,
         true},
        {"exactly the range asked for", partial + same + "400\r\nContent-Range: bytes 100-499/1000",
         100, 500, true},
        {"the whole body from its start", "HTTP/1.1 200 OK\r\n" + same + "1000", 0, 1000, true},
        {"a range from the start", partial + same + "500\r\nContent-Range: bytes 0-499/1000", 0,
         500, true},
        {"a 200 to a range from the start", "HTTP/1.1 200 OK\r\n" + same + "1000", 0, 500, false},
        {"a 200 to a range", "HTTP/1.1 200 OK\r\n" + same + "1000", 100, 500, false},
        {"another start", partial + same + "899\r\nContent-Range: bytes 101-999/1000", 100, 500,
         false},
        {"short of the block's end", partial + same + "300\r\nContent-Range: bytes 100-399/1000",
         100, 500, false},
        {"another complete length", partial + same + "900\r\nContent-Range: bytes 100-999/1001",
         100, 500, false},
        {"a length that is not the range's",
         partial + same + "901\r\nContent-Range: bytes 100-999/1000", 100, 500, false},
        {"past the body's end", partial + same + "1000\r\nContent-Range: bytes 100-1099/1100", 100,
         500, false},
        {"another ETag",
         partial + "ETag: \"v2\"\r\nLast-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n"
                   "Content-Length: 900\r\nContent-Range: bytes 100-999/1000",
         100, 500, false},
        {"another Last-Modified",
         partial + "ETag: \"v1\"\r\nLast-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
                   "Content-Length: 900\r\nContent-Range: bytes 100-999/1000",
         100, 500, false},
        {"no length", partial + "ETag: \"v1\"\r\nContent-Range: bytes 100-999/1000", 100, 500,
         false},
    };
    for (const auto& c : cases) {
        Answer answer(c.answer);
        ASSERT_TRUE(answer.parsed) << c.name;
        EXPECT_EQ(body.isAcceptable(answer.response, c.start, c.end), c.acceptable) << c.name;
    }
}

// Replays what the connection thread sees of a client: at each step, the
// time since the transfer began, what it has been sent and what it has taken.
struct ClientSample {
    uint32_t ms;
    uint32_t sent;
    uint32_t taken;
};

TEST(ClientPaceTest, JudgesThePaceOnRecentPeriodsAndNotOnTheFirstBurst) {
    const uint32_t mib32 = 1024 * 1024;
    // A client reading at 2 MiB/s whose buffers first take 11 MiB in 200 ms;
    // one that takes whatever comes; one that reads 2 MiB/s, then stops.
    auto slowAfterBurst = [&](uint32_t __ms) -> ClientSample {
        uint32_t taken =
            __ms <= 200
                ? __ms * (11 * mib32 / 200)
                : 11 * mib32 + static_cast<uint32_t>(uint64_t{__ms - 200} * 2 * mib32 / 1000);
        return {__ms, taken + 4 * mib32, taken};
    };
    auto keepsUp = [&](uint32_t __ms) -> ClientSample { return {__ms, __ms * 4096, __ms * 4096}; };
    auto takesAGibPerSecond = [&](uint32_t __ms) -> ClientSample {
        return {__ms, __ms * mib32, __ms * mib32};
    };
    // A client reading at 2 MiB/s whose buffers take 3 MiB in its first
    // 40 ms.
    auto buffersFirst = [&](uint32_t __ms) -> ClientSample {
        if (__ms <= 40)
            return {__ms, __ms * (3 * mib32 / 40), __ms * (3 * mib32 / 40)};
        uint32_t taken = 3 * mib32 + static_cast<uint32_t>(uint64_t{__ms - 40} * 2 * mib32 / 1000);
        return {__ms, taken + mib32, taken};
    };
    auto stops = [&](uint32_t __ms) -> ClientSample {
        uint32_t taken = static_cast<uint32_t>(uint64_t{std::min(__ms, 3000u)} * 2 * mib32 / 1000);
        return {__ms, taken + 4 * mib32, taken};
    };
    // A client reading at 2 MiB/s, whose kernel buffers grow by 4 MiB at
    // 3.5 s: it takes them at once.
    auto buffersGrow = [&](uint32_t __ms) -> ClientSample {
        uint32_t taken = static_cast<uint32_t>(uint64_t{__ms} * 2 * mib32 / 1000) +
                         (__ms >= 3500 ? 4 * mib32 : 0);
        return {__ms, taken + 4 * mib32, taken};
    };
    // A client reading at 2 MiB/s whose first bytes come after 300 ms: its
    // queue is empty meanwhile, with nothing in it to take.
    auto waitsForTheOrigin = [&](uint32_t __ms) -> ClientSample {
        if (__ms < 300)
            return {__ms, 0, 0};
        uint32_t taken = static_cast<uint32_t>(uint64_t{__ms - 300} * 2 * mib32 / 1000);
        return {__ms, taken + 4 * mib32, taken};
    };
    // The same, whose queue holds the head's 300 bytes, not yet taken, at
    // the first looks: sent less queued is less than nothing.
    auto headQueued = [&](uint32_t __ms) -> ClientSample {
        return __ms < 50 ? ClientSample{__ms, 0, 0u - 300} : waitsForTheOrigin(__ms);
    };
    const struct {
        const char* name;
        std::function<ClientSample(uint32_t)> client;
        uint32_t until;
        uint64_t least;
        uint64_t most;
        bool judged;
    } cases[] = {
        {"not judged in its first period", slowAfterBurst, 1500, mib, mib, false},
        {"two seconds at its own pace", slowAfterBurst, 3000, 15 * mib / 4, 17 * mib / 4, true},
        {"a client that keeps up", keepsUp, 120, ClientPace::unbounded, ClientPace::unbounded,
         true},
        {"not taken for one that keeps up while its buffers fill", buffersFirst, 70, mib, mib,
         false},
        {"a fast client keeps up once it took more than buffers take", takesAGibPerSecond, 30,
         ClientPace::unbounded, ClientPace::unbounded, true},
        {"a client that stopped", stops, 6000, 0, 0, true},
        {"not judged while its first bytes are on their way", waitsForTheOrigin, 500, mib, mib,
         false},
        {"nor while its head is still queued", headQueued, 500, mib, mib, false},
        {"not sped up by a burst of the period under way", buffersGrow, 3600, 15 * mib / 4,
         17 * mib / 4, true},
    };
    // The tick count wraps: a clock that starts just below it must not
    // matter.
    for (uint32_t start : {0u, UINT32_MAX - 2000}) {
        for (const auto& c : cases) {
            ClientPace pace(start, 0);
            for (uint32_t ms = 10; ms <= c.until; ms += 10) {
                ClientSample sample = c.client(ms);
                pace.observe(start + ms, sample.sent, static_cast<int>(sample.sent - sample.taken));
            }
            EXPECT_GE(pace.getAheadLimit(), c.least) << c.name << " from " << start;
            EXPECT_LE(pace.getAheadLimit(), c.most) << c.name << " from " << start;
            EXPECT_EQ(pace.isJudged(), c.judged) << c.name << " from " << start;
        }
    }
}

// The connection thread looks at the client when it can send, just after the
// queue has drained a little: the fullest queue of the last whole period and
// the one under way is what the client's side holds.
TEST(ClientPaceTest, RemembersTheFullestQueueOfRecentPeriods) {
    ClientPace pace(0, 0);
    uint64_t taken = 0;
    // Behind for three seconds, with 3 MiB in its queue once, at 500 ms;
    // 1 MiB at every other look.
    for (uint32_t ms = 10; ms <= 3000; ms += 10) {
        taken += 20 * 1024;
        uint64_t queued = ms == 500 ? 3 * mib : mib;
        pace.observe(ms, taken + queued, static_cast<int>(queued));
        if (ms == 1500) {
            EXPECT_EQ(pace.getQueuePeak(), 3 * mib) << "a period later";
        }
    }
    EXPECT_EQ(pace.getQueuePeak(), mib) << "two periods later";
}

// A worker gives its block up when its stream brings nothing, or less than
// an eighth of what the other workers bring on average.
TEST(WorkerPaceTest, KeepsPaceAtAnEighthOfTheMean) {
    const struct {
        uint64_t bytes;
        uint32_t elapsed;
        uint32_t meanSpeed;
        bool keeping;
    } cases[] = {
        {0, 5000, 0, false},     // nothing at all
        {1, 5000, 0, true},      // something, and nobody faster
        {625, 5000, 1000, true}, // an eighth: 125 bytes/s of 1,000
        {620, 5000, 1000, false},
        {625, 5000, 993, true},                // an eighth rounded up
        {UINT64_MAX / 2, 1, UINT32_MAX, true}, // no overflow
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpShrimp::isKeepingPace(c.bytes, c.elapsed, c.meanSpeed), c.keeping)
            << c.bytes << " in " << c.elapsed << " ms against " << c.meanSpeed;
    }
}

// The connection thread ends a transfer that cannot go on, at a time of the
// test's choosing.
TEST(TransferStallTest, StopsWhatCannotGoOn) {
    const int saved = AcceleratedTransfer::blockWaitMs.exchange(30000);
    ContentBuffer block(65536);
    ContentBuffer givenUp(65536);
    givenUp.failures = AcceleratedTransfer::maxAttempts;
    ContentBuffer heldAfterFailures(65536);
    heldAfterFailures.failures = AcceleratedTransfer::maxAttempts;
    heldAfterFailures.worker = reinterpret_cast<TransferWorker*>(&heldAfterFailures);
    const uint32_t start = UINT32_MAX - 10000; // across the wrap of the clock
    const struct {
        const char* name;
        const ContentBuffer* current;
        bool deadEnd;
        uint32_t now;
        bool clientShut;
        bool stalled;
    } cases[] = {
        {"bytes went out just now", &block, false, start + 1, false, false},
        {"nothing for just under the limit", &block, false, start + 29999, false, false},
        {"nothing for the limit", &block, false, start + 30000, false, true},
        {"every worker had ended", &block, true, start + 1, false, true},
        {"the block's attempts are used up", &givenUp, false, start + 1, false, true},
        {"used up, but a stream still fills it", &heldAfterFailures, false, start + 1, false,
         false},
        {"the client's socket was shut", &block, false, start + 1, true, true},
        {"no block yet", nullptr, false, start + 1, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AcceleratedTransfer::isStalled(c.current, c.deadEnd, start, c.now, c.clientShut),
                  c.stalled)
            << c.name;
    }
    AcceleratedTransfer::blockWaitMs = saved;
}

// A waiter sleeps until a notice after the count it read, and a notice
// between its look and its wait is not lost.
TEST(SignalTest, WakesWaitersAndLosesNoNotice) {
    Signal signal;
    uint32_t seen = signal.getCount();
    signal.notify(); // before the wait: it returns at once
    EXPECT_TRUE(signal.wait(seen, -1));
    seen = signal.getCount();
    EXPECT_FALSE(signal.wait(seen, 20)); // nothing came

    std::atomic<bool> woken{false};
    seen = signal.getCount();
    std::thread waiter([&] {
        signal.wait(seen, -1);
        woken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woken.load());
    signal.notify();
    waiter.join();
    EXPECT_TRUE(woken.load());
}

} // namespace
