#include "log/appendfile.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

bool AppendFile::appendWhole(int __fd, const std::string& __line, std::string& __error) {
    size_t done = 0;
    while (done < __line.size()) {
        ssize_t written = write(__fd, __line.data() + done, __line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            int error = written < 0 ? errno : EIO;
            if (done > 0) {
                // Appending leaves the offset at the end of what was written,
                // and no other line can follow it while the caller's lock is
                // held.
                off_t end = lseek(__fd, 0, SEEK_CUR);
                if (end >= 0)
                    ftruncate(__fd, end - static_cast<off_t>(done));
            }
            __error = describeError(error);
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

std::string AppendFile::describeError(int __error) {
    char text[256];
    // The GNU strerror_r returns its text, in text or elsewhere.
    return strerror_r(__error, text, sizeof text);
}
