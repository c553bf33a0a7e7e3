// AppendFile: what the daily log and the access file share about writing
// their lines: a line is appended whole or not at all, and a failure is
// told in the system's words. Static members only; the callers serialise
// the writes to one descriptor under their own locks.
#ifndef SHOAL_APPENDFILE_H
#define SHOAL_APPENDFILE_H

#include <string>

class AppendFile {
public:
    // Appends __line to __fd (opened with O_APPEND) with one write, or
    // nothing of it: what a write that stopped short (a full disk, the file
    // size limit) put in is cut off again, so that no torn line runs into
    // the next one. False with the reason in __error. The caller holds the
    // lock under which every line goes to __fd.
    static bool appendWhole(int __fd, const std::string& __line, std::string& __error);
    // The system's text for the error number __error.
    static std::string describeError(int __error);
};

#endif
