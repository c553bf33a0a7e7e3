// The console: the proxy's one line per request and the progress lines go to
// standard output. Any thread may print.
//
// While the console thread runs (Console::start() at start-up to
// Console::stop() at exit), printLine() only queues the line, and that thread
// alone writes standard output, so that a reader that stops reading (a pipe
// nobody empties, a terminal held with ^S) never stops a connection. The
// queue is bounded; a line that finds it full is dropped and counted, and once
// the queue has drained the thread writes "shoal: N console lines dropped".
// Without the thread (before start(), in the tests of single classes),
// printLine() writes the line itself; after stop() lines are dropped.
//
// Locks: printLine() takes the console's own lock for a moment and may be
// called with any other lock held (FileLog's copy of a line is printed under
// the log's lock); nothing is taken inside the console's lock.
#ifndef SHOAL_CONSOLE_H
#define SHOAL_CONSOLE_H

#include <cstddef>
#include <string>

// Prints __line and a line break as one piece, so that lines of different
// threads never break apart in the middle. Control bytes (0x00 to 0x1F) and
// bytes from 0x7F up are written as "%XX", so that no line can move the
// cursor, change colours or send escape sequences to a terminal.
void printLine(const std::string& __line);

// __text with every byte that could break a line or a field of it, or act on
// a terminal, percent-encoded as "%XX" (upper-case hex): blanks and control
// bytes (0x00 to 0x20), 0x7F and above, and "%" itself, so that the text
// reads back unambiguously. What a client sent is passed through this before
// it reaches the console or the access log.
std::string escapeText(const std::string& __text);

class Console {
public:
    // The queue's bounds: a line that would take it past either is dropped.
    static constexpr size_t maxQueuedLines = 4096;
    static constexpr size_t maxQueuedBytes = 1024 * 1024;
    // How long stop() waits at most for the queue to be written.
    static constexpr int stopWaitMs = 2000;

    // Starts the console thread. False when it cannot be started: printLine()
    // then goes on writing the lines itself. Main thread, once.
    static bool start();

    // Writes the lines queued so far while standard output takes them, and
    // ends the thread: it gives up once standard output has taken nothing
    // for 200 ms, and stop() returns after stopWaitMs at the latest, leaving
    // the thread behind should it be held inside a write. Lines printed
    // afterwards are dropped. Main thread, at exit.
    static void stop();

    // Test seam: the state of a fresh process (no thread, nothing queued,
    // lines written directly). Only after stop() or without start().
    static void resetForTest();
};

#endif
