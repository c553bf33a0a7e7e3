#include "log/console.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>

#include "base/mutex.h"
#include "base/signals.h"

namespace {

// How long the thread waits for standard output to take something, at a
// time; once stopping, a wait that long in vain makes it give up.
constexpr int giveUpMs = 200;
// The most written at once: a pipe or socket that poll() finds writable takes
// this much without blocking.
constexpr size_t writePiece = PIPE_BUF;

void appendHex(std::string& __out, unsigned char __byte) {
    static const char hex[] = "0123456789ABCDEF";
    __out += '%';
    __out += hex[__byte >> 4];
    __out += hex[__byte & 0x0f];
}

// __line with its control bytes and bytes from 0x7F up as "%XX"; blanks and
// "%" stay, the line's own text having been escaped where it came from a
// client.
std::string withoutControls(const std::string& __line) {
    std::string out;
    out.reserve(__line.size());
    for (char c : __line) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f)
            appendHex(out, byte);
        else
            out += c;
    }
    return out;
}

enum class Mode {
    direct,  // no console thread: printLine() writes
    queued,  // the console thread writes what printLine() queues
    stopped, // after stop(): lines are dropped
};

// Everything the console shares between threads. Made once and never freed,
// so that a console thread left behind inside a write at exit never finds it
// destroyed.
struct ConsoleState {
    Mutex mutex;
    Mode mode GUARDED_BY(mutex) = Mode::direct;
    // Lines waiting for the thread, each with its line break.
    std::deque<std::string> lines GUARDED_BY(mutex);
    size_t queuedBytes GUARDED_BY(mutex) = 0;
    // Lines dropped since the last notice of them.
    uint64_t dropped GUARDED_BY(mutex) = 0;
    // Set by stop(): the thread ends once the queue is empty.
    bool stopping GUARDED_BY(mutex) = false;
    // Notified when a line is queued or stop() asks the thread to end.
    Signal queuedSignal;
    // Written by the console thread as it ends; stop() waits on it.
    std::atomic<bool> done{false};
    Signal finishedSignal;
    pthread_t thread{}; // main thread only
};

ConsoleState& state() {
    static ConsoleState* const console = new ConsoleState;
    return *console;
}

bool isStopping() {
    ConsoleState& console = state();
    MutexGuard guard(console.mutex);
    return console.stopping;
}

// Writes __text on standard output, never blocking for long: it waits until
// standard output is writable and writes at most writePiece at once. True
// when written, or dropped because standard output is gone or failed; false
// when the console is stopping and standard output took nothing for
// giveUpMs.
bool writeOut(const std::string& __text) {
    size_t done = 0;
    while (done < __text.size()) {
        pollfd out{STDOUT_FILENO, POLLOUT, 0};
        int ready = poll(&out, 1, giveUpMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return true;
        }
        if (ready == 0) {
            if (isStopping())
                return false;
            continue;
        }
        if ((out.revents & (POLLERR | POLLNVAL)) != 0)
            return true;
        ssize_t written =
            write(STDOUT_FILENO, __text.data() + done, std::min(writePiece, __text.size() - done));
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return true;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

void* runConsole(void*) {
    ConsoleState& console = state();
    for (;;) {
        uint32_t seen = console.queuedSignal.getCount();
        std::deque<std::string> batch;
        uint64_t dropped = 0;
        bool stopping = false;
        {
            MutexGuard guard(console.mutex);
            batch.swap(console.lines);
            console.queuedBytes = 0;
            stopping = console.stopping;
            // The dropped lines are told of once the queue has drained.
            if (batch.empty()) {
                dropped = console.dropped;
                console.dropped = 0;
            }
        }
        std::string text;
        for (const std::string& line : batch)
            text += line;
        if (dropped != 0)
            text = "shoal: " + std::to_string(dropped) + " console lines dropped\n";
        if (text.empty()) {
            if (stopping)
                break;
            console.queuedSignal.wait(seen, -1);
            continue;
        }
        if (!writeOut(text))
            break;
    }
    console.done.store(true);
    console.finishedSignal.notify();
    return nullptr;
}

} // namespace

std::string escapeText(const std::string& __text) {
    std::string out;
    out.reserve(__text.size());
    for (char c : __text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '%')
            appendHex(out, byte);
        else
            out += c;
    }
    return out;
}

void printLine(const std::string& __line) {
    std::string text = withoutControls(__line) + "\n";
    ConsoleState& console = state();
    bool queued = false;
    {
        MutexGuard guard(console.mutex);
        if (console.mode == Mode::stopped)
            return;
        if (console.mode == Mode::queued) {
            if (console.lines.size() >= Console::maxQueuedLines ||
                console.queuedBytes + text.size() > Console::maxQueuedBytes) {
                ++console.dropped;
                return;
            }
            console.queuedBytes += text.size();
            console.lines.push_back(std::move(text));
            queued = true;
        }
    }
    if (queued) {
        console.queuedSignal.notify();
        return;
    }
    // No thread: one fwrite holds the stream's lock for the whole line.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool Console::start() {
    ConsoleState& console = state();
    // Whatever stdio holds goes out before the thread writes behind it.
    std::fflush(stdout);
    {
        MutexGuard guard(console.mutex);
        if (console.mode != Mode::direct)
            return false;
        console.mode = Mode::queued;
        console.stopping = false;
    }
    console.done.store(false);
    if (pthread_create(&console.thread, nullptr, runConsole, nullptr) != 0) {
        MutexGuard guard(console.mutex);
        console.mode = Mode::direct;
        return false;
    }
    return true;
}

void Console::stop() {
    ConsoleState& console = state();
    {
        MutexGuard guard(console.mutex);
        bool running = console.mode == Mode::queued;
        console.mode = Mode::stopped;
        console.stopping = true;
        if (!running)
            return;
    }
    console.queuedSignal.notify();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopWaitMs);
    for (;;) {
        uint32_t seen = console.finishedSignal.getCount();
        if (console.done.load())
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        console.finishedSignal.wait(seen, static_cast<int>(left));
    }
    if (console.done.load())
        pthread_join(console.thread, nullptr);
    else
        pthread_detach(console.thread); // held inside a write: the exit ends it
}

void Console::resetForTest() {
    ConsoleState& console = state();
    MutexGuard guard(console.mutex);
    console.mode = Mode::direct;
    console.lines.clear();
    console.queuedBytes = 0;
    console.dropped = 0;
    console.stopping = false;
    console.done.store(false);
}
