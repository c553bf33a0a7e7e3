// ConnectionTuner: how many range workers one accelerated transfer runs,
// from the rates it measures. A transfer adds or keeps a worker only while
// more workers raise the rate it receives at: when one connection already
// brings more than the client takes, or more bring no more, or lower the
// rate (an origin that slows every connection of an address that opens too
// many), it goes down to the count that gave the most, down to one.
//
// It measures in windows: after each change of the workers running, it lets
// them settle for settleMs, then measures the bytes received over measureMs
// while their count stays the same. A fast transfer ends either part sooner,
// once windowBytes have arrived in it and minWindowMs have passed: a body
// that comes at a gigabyte a second is gone before a window of the slow
// kind would end. A window records the rate at that count,
// whether the workers were held back by room (they could bring more than the
// client, the window or the memory budget took), and whether the client was
// the bound (its pace is judged slower than the delivery).
//
// The rules, c being the count measured, the hint what one connection
// brings alone (the first worker's speed over its first block, or over its
// head start for a body cut at once; 0 unknown):
// - Held back by room: c > 1 halves (rounded up), or goes straight to one
//   at fastRate or more (a body that fast is gone before windows at every
//   count between end); at 1 it settles: one connection brings what the
//   client takes (enough).
// - The first window, not held back, with a hint: when each connection
//   brought less than backPercent of the hint, and all together brought
//   either less than the hint or more than it, by more than minGain, c is
//   punished (an origin that slows every connection of an address that
//   opens too many). It halves while each connection brings less than
//   backPercent of the hint (count 1 is the hint itself), then tries the
//   middle between the most that came back and the fewest punished while
//   they are more than one apart, and settles at the fewest workers that
//   gave the most (punishing): 8, 4, 2, 3 for an origin that serves three
//   well, 8, 4, 6, 5, 4 for four. Else when c > 1 brought no more than
//   minGain above the hint (an origin capped in total) it probes down to
//   half; else it settles at the target (helps): an origin that paces each
//   connection keeps every worker without a probe, and a transfer held
//   below its target by the origin's budget grows to it when room frees.
// - The first window without a hint: a body cut at once whose head start
//   was too fast to time probes half the count once, since nothing else
//   tells an origin that punishes many connections from one that paces
//   each. A first block too fast to time, with c bringing fastRate or more:
//   one worker alone is measured next. Slower, nothing is probed: held back
//   is what shows a fast origin. A single worker not held back shows
//   nothing: the next window looks again.
// - Below a count that was held back, not held back: a rate within
//   tolerance of that count's halves again; a rate lower by more than
//   minGain (by more than fastGain for one worker alone at fastRate or
//   more) sends the target back up to that count; else it stays. Either
//   settles (enough).
// - Probing down from a count that was not held back: while the lower count
//   brings at least as much (within tolerance) it halves again; then it
//   settles at the fewest workers that gave the most (within tolerance):
//   punishing when a larger count measured lower than that by more than
//   minGain, flat when the larger brought no more, helps when it is the
//   largest measured. One worker alone measured at fastRate or more settles
//   there (flat) unless it brought less than the count above by more than
//   fastGain.
// Settled, the target stays. What it learnt is worth remembering for the
// origin (shouldRemember) unless the client was the bound in a window where
// less than fastRate arrived: a slow client must not teach the origin that
// fewer connections are enough for the next, fast, client; one that takes
// fastRate or more while fewer connections than it was offered bring it
// shows an origin fast for anyone.
//
// A pure unit: no lock, no clock of its own; fed tick counts. The connection
// thread of one transfer owns it.
#ifndef SHOAL_CONNECTIONTUNER_H
#define SHOAL_CONNECTIONTUNER_H

#include <cstdint>
#include <map>
#include <string>

#include "accel/originlimits.h"

class ConnectionTuner {
public:
    // After a change of the workers running, the rate is not measured for
    // this long: new connections open and fill their windows.
    static constexpr uint32_t settleMs = 200;
    // The length of a window's measure.
    static constexpr uint32_t measureMs = 400;
    // Either part of a window ends sooner once this much has arrived in it,
    // and at least minWindowMs have passed.
    static constexpr uint64_t windowBytes = 16 * 1024 * 1024;
    static constexpr uint32_t minWindowMs = 50;
    // The first block's speed is a hint only when the block took this long:
    // a faster one is too short to tell.
    static constexpr uint32_t minHintMs = 20;
    // More workers must bring this much more, in percent, to count as
    // bringing more; a lower count that gives this much less gave less.
    static constexpr uint64_t minGainPercent = 15;
    // A lower count within this, in percent, of the rate above it brings as
    // much.
    static constexpr uint64_t tolerancePercent = 10;
    // A count whose connections each bring less than this, in percent, of
    // what one alone brings (the hint) is punished; at this or more, back.
    static constexpr uint64_t backPercent = 50;
    // Bytes per second that only a fast origin brings and only a fast client
    // takes: a count held back, or without a hint, at this rate has one
    // worker alone measured next, and a client bound at this rate or more is
    // no slow client.
    static constexpr uint64_t fastRate = 64 * 1024 * 1024;
    // One worker alone that brings fastRate or more gave less than the count
    // above it only when it brought this much less, in percent: below it,
    // the plain relay it leads to (an origin remembered at one connection)
    // goes about half as fast again as one worker's blocks, and a short
    // window on a busy machine gives one thread less of the processor than
    // eight.
    static constexpr uint64_t fastGainPercent = 33;

    // What one look at the transfer shows.
    struct Sample {
        uint64_t received; // bytes received by every worker so far
        int running;       // workers at work now
        bool heldBack;     // a worker waited for room since the last look
        bool clientBound;  // the client is judged slower than the delivery
    };

    // A transfer that starts at __fullCount workers (at least 1); its
    // windows begin with begin().
    explicit ConnectionTuner(int __fullCount);
    // Starts at __count, the count remembered for the origin, settled: no
    // window measures, nothing is learnt again.
    void startRemembered(int __count);
    // The windows begin at __now: the further workers have been started.
    // __hintRate is the first worker's speed alone, over its first block or
    // its head start, bytes per second; 0 when unknown. __cutAtOnce: the
    // body was cut at once, its first block fetched alongside the others, so
    // that without a hint from the head start nothing tells what one brings
    // alone.
    void begin(uint32_t __now, uint64_t __hintRate, bool __cutAtOnce);
    // Takes note of the transfer at __now. True when the target changed, or
    // the tuner settled, at this look.
    bool observe(uint32_t __now, const Sample& __sample);

    // The workers the transfer is to run now.
    int getTarget() const { return target; }
    bool isSettled() const { return settled; }
    // True when the tuner settled on its own measure and the client was
    // never the bound below fastRate: what it learnt holds for the origin.
    bool shouldRemember() const { return settled && learnt && !clientWasBound; }
    // What it settled on: the state, why in words, and what each connection
    // brought at the count settled (bytes per second; 0 unknown).
    OriginState getState() const { return state; }
    const std::string& getWhy() const { return why; }
    uint64_t getPerConnection() const;
    // The rate measured at __count, bytes per second; 0 when not measured.
    uint64_t getRate(int __count) const;

private:
    void decide(int __count, uint64_t __rate, bool __heldBack);
    void moveTo(int __count);
    // True when a part of a window of __length ends after __elapsed, with
    // __bytes arrived in it.
    static bool isWindowOver(uint32_t __elapsed, uint64_t __bytes, uint32_t __length);
    void settle(int __count, OriginState __state, const std::string& __why);
    // Settles at the fewest workers that gave the most: punishing, helps or
    // flat by what the larger counts measured.
    void settleOnBest();
    // By how much, in percent, __count measured at __rate must bring less
    // than the count above it to have brought less: minGain, or fastGain
    // for one worker alone at fastRate or more.
    static uint64_t getLessPercent(int __count, uint64_t __rate);
    // Punished at the first count: __count, measured at __rate, takes its
    // side of the search for the most connections that are not punished.
    void searchUnpunished(int __count, uint64_t __rate);
    // True when each of __count connections brings at least backPercent of
    // the hint at __rate together.
    bool isBack(int __count, uint64_t __rate) const;
    // The fewest workers whose rate is within tolerance of the most measured.
    int findBest() const;

    int target;
    bool begun = false;
    bool settled = false;
    bool learnt = false;           // settled on a measure, not remembered
    bool clientWasBound = false;   // the client was the bound in some window
    bool probed = false;           // the target went down from the first count
    bool fromHeldBack = false;     // the count above the current was held back
    int countAbove = 0;            // the count measured before the current one
    uint64_t hint = 0;             // bytes per second; 0 unknown
    bool blind = false;            // cut at once: probes half without a hint
    bool punished = false;         // the first count was punished: searching
    int goodCount = 1;             // the most workers measured back (1: the hint)
    int badCount = 0;              // the fewest workers measured punished
    std::map<int, uint64_t> rates; // measured rate at each count
    OriginState state = OriginState::learning;
    std::string why;

    // The window under way: the count it measures, when that count began,
    // whether its measure is under way, and its start.
    int windowCount = -1;
    uint32_t countSince = 0;
    uint64_t countBytes = 0;
    bool measuring = false;
    uint32_t measureStart = 0;
    uint64_t measureBytes = 0;
    bool windowHeldBack = false;
    bool windowClientBound = false;
};

#endif
