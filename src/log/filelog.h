// FileLog: the daily log file. writeLine() puts one line, with the time of
// day in front, into the file of the current date in the directory configured
// under "LogDirectory" (created when missing, parents included), and copies it
// to the console unless "LogToTerminal" is exactly "False". Static members
// only; the state is one set per process. Any thread may call writeLine():
// calls are serialised by the log's own lock, which is taken before Config's
// lock and the console's, never after them.
//
// A line goes into the file whole or not at all. A line that cannot be
// written is lost: the first such line says why on standard error ("shoal:
// cannot write the log file PATH: REASON"), and once a line is written again,
// or the file is reopened or closed, "shoal: N log lines lost" tells how many
// were.
#ifndef SHOAL_FILELOG_H
#define SHOAL_FILELOG_H

#include <ctime>
#include <string>

class FileLog {
public:
    // Writes "[time]" + __log + CR LF to the file of the day and flushes it;
    // prints "[time]" + __log + LF on standard output unless the console copy
    // is off. The file of the day is opened for appending at the first line of
    // each date; the directory is read from the configuration until one is
    // configured and then kept, the console switch is read again at each
    // change of date. While no file can be opened, the line reaches the
    // console only. When the local time is unavailable, the line is dropped.
    // The console copy goes through printLine().
    static void writeLine(const std::string& __log);

    // Start-up: when "LogDirectory" is configured, makes it and opens the
    // file of the day, which later lines then use. __directory gets the
    // configured directory ("" when none is, which is no failure). False,
    // with the reason in __error, when the directory cannot be made or the
    // file cannot be opened for writing (a path longer than the system takes
    // included).
    static bool openLog(std::string& __directory, std::string& __error);

    // Closes the file and opens the file of the day anew under the same name:
    // after the file has been renamed (rotated), the next line goes into a
    // new one. Nothing happens while no directory is configured. A file that
    // cannot be opened is told on standard error.
    static void reopen();

    // Closes the file at exit, telling of lost lines as above.
    static void close();

    // The source of the current time; std::time without a hook.
    using Clock = std::time_t (*)();

    // Test seam: takes the time from __clock from now on; nullptr restores
    // the system clock.
    static void setClock(Clock __clock);

    // Test seam: closes the open file and returns the state to that of a
    // fresh process (no date, no directory, console copy on), as at a new
    // start of the program.
    static void resetForTest();
};

#endif
