// AccessFile: the access log in a file of its own, LogDirectory/access.log,
// one line per finished exchange in squid's native format, for the tools
// that read squid's log (goaccess, awk, log analysers). AccessLog hands it
// every record it writes into the daily log. Static members only; the state
// is one set per process. Any thread may write a line; open(), reopen() and
// close() belong to the main thread.
//
// The line, ended by a line feed, has ten fields separated by blanks:
//
//   TIME.MS DURATION CLIENT CODE/STATUS BYTES METHOD URL - HIER/ORIGIN TYPE
//
// TIME is when the exchange ended, in seconds since the epoch with three
// decimals; DURATION its milliseconds, right-aligned in six columns; CLIENT
// the client's address without its port; CODE the body kind and the outcome
// in capitals ("ACCEL_OK", "PLAIN_CUT", "NONE_REFUSED"), or for an answer
// the download cache served, how it did in place of the kind ("HIT_OK",
// "JOINED_OK", "REVALIDATED_OK"; a miss keeps its kind), STATUS the status
// relayed in three digits, "000" when none was; BYTES the body bytes sent to
// the client; METHOD and URL as the daily log writes them ("-" when none);
// "-" for the user; "DIRECT/ADDRESS" of the origin it was relayed from,
// "HIER_NONE/-" when none; TYPE the answer's Content-Type or "-". What a
// client or an origin sent is escaped as escapeText() does and capped in
// length, so that no exchange can add a line or a field.
//
// Each line goes into the file with one write() on a descriptor opened for
// appending, under the file's lock: lines never mix, and a file renamed by a
// rotation ends with whole lines. A write that stops short (a full disk, the
// file size limit) is cut off again. A line that cannot be written is lost:
// the first such line says why on standard error ("shoal: cannot write the
// log file PATH: REASON"), and once a line is written again, or the file is
// reopened or closed, "shoal: N access log lines lost" tells how many were.
#ifndef SHOAL_ACCESSFILE_H
#define SHOAL_ACCESSFILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "log/accesslog.h"

class AccessFile {
public:
    // The file's name in the log directory, and the mode it is made with.
    static constexpr const char* fileName = "access.log";
    static constexpr mode_t fileMode = 0640;
    // The longest content type and origin address written; a longer one is
    // cut and ends in "...".
    static constexpr size_t maxTypeLength = 128;
    static constexpr size_t maxOriginLength = 64;

    // Start-up: opens __directory/access.log for appending (the file made
    // when missing, in a directory that exists: FileLog::openLog makes it),
    // in which every later line goes. An empty __directory opens
    // nothing and is no failure. False, with the file's path in __path and
    // the reason in __error, when it cannot be opened. Main thread.
    static bool open(const std::string& __directory, std::string& __path, std::string& __error);

    // After a rotation: opens the file anew under the same name, so that the
    // next line goes into a new file, and closes the one open so far. When
    // the new one cannot be opened, lines go on into the old one and
    // standard error says so. Nothing happens while no file is open. Main
    // thread.
    static void reopen();

    // Closes the file at exit, telling of lost lines. Main thread, once no
    // other thread writes.
    static void close();

    // The line of __record, line feed included.
    static std::string formatLine(const AccessRecord& __record);
    // The CODE/STATUS field of __record's line: "ACCEL_OK/200",
    // "NONE_REFUSED/000", "HIT_OK/206". The daily log writes it too, in place
    // of the body kind, for an answer the cache served.
    static std::string formatCode(const AccessRecord& __record);

    // Appends the line of __record while the file is open; nothing
    // otherwise. Any thread.
    static void writeRecord(const AccessRecord& __record);
};

#endif
