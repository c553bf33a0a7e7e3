#include "log/filelog.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/mutex.h"
#include "log/appendfile.h"
#include "log/config.h"
#include "log/console.h"

namespace {

// Every writer of a line holds logMutex for the whole line, so that lines
// never break apart and a change of date opens the new file once. Taken
// before Config's lock and the console's, never inside either.
Mutex logMutex;
// Calendar date of the file now open as yyyymmdd; 0 until the first line.
int log_day GUARDED_BY(logMutex) = 0;
// The log directory, copied from the configuration; empty until configured.
std::string dir GUARDED_BY(logMutex);
// When not 0, each line is also printed on the console.
char logToTerminal GUARDED_BY(logMutex) = 1;
// Full path of the file now open.
std::string fileName GUARDED_BY(logMutex);
// The file now open, for appending; -1 while none is.
int fd_log GUARDED_BY(logMutex) = -1;
// The file that could not be opened last, and why: what lines are lost to
// while no file is open.
std::string failedName GUARDED_BY(logMutex);
std::string openError GUARDED_BY(logMutex);
// True from a line that could not be written until one is written again (or
// the file is reopened or closed); lostLines counts the lines lost meanwhile.
// Only the first failure and the count go to standard error.
bool failing GUARDED_BY(logMutex) = false;
uint64_t lostLines GUARDED_BY(logMutex) = 0;
// The time source; nullptr for the system clock.
FileLog::Clock log_clock GUARDED_BY(logMutex) = nullptr;

std::time_t currentTime() REQUIRES(logMutex) {
    return log_clock != nullptr ? log_clock() : std::time(nullptr);
}

int dateOf(const std::tm& __now) {
    return (__now.tm_year + 1900) * 10000 + (__now.tm_mon + 1) * 100 + __now.tm_mday;
}

// Creates the directory __dir and any of its missing parents, with mode 0755
// as the umask allows. Only "/" separates components; the first character is
// never taken as a separator. 0 when the directory exists afterwards (a
// trailing "/" included), the errno of the failure otherwise. A path longer
// than the system takes fails with ENAMETOOLONG before anything is made.
int createDirectory(const std::string& __dir) {
    if (__dir.size() >= PATH_MAX) {
        return ENAMETOOLONG;
    }
    if (access(__dir.c_str(), F_OK) == 0) {
        return 0;
    }
    std::string part;
    for (size_t slash = __dir.find('/', 1); slash != std::string::npos;
         slash = __dir.find('/', slash + 1)) {
        part.assign(__dir, 0, slash);
        if (access(part.c_str(), F_OK) != 0) {
            // A failure shows in the final mkdir below.
            mkdir(part.c_str(), 0755);
        }
    }
    if (mkdir(__dir.c_str(), 0755) == 0) {
        return 0;
    }
    int error = errno;
    // With a trailing "/" the walk above has made the directory already.
    struct stat info;
    if (stat(__dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return 0;
    }
    return error;
}

// The path of the file of __local's date in the log directory; a directory
// given with a trailing "/" gets no second one.
std::string pathOfDay(const std::tm& __local) REQUIRES(logMutex) {
    char tmp[64];
    std::strftime(tmp, sizeof(tmp), "/%Y-%m-%d.txt", &__local);
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path == "/") {
        path.clear();
    }
    return path + tmp;
}

// Makes the directory and opens the file of __local's date for appending (the
// lines of an earlier start of the same day are kept) in place of the file
// open so far. False, with the reason in __error and the file open so far
// left in place, when either fails.
bool openFileOfDay(const std::tm& __local, std::string& __error) REQUIRES(logMutex) {
    std::string path = pathOfDay(__local);
    int made = createDirectory(dir);
    int file = made == 0 ? open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666) : -1;
    if (file < 0) {
        int error = made != 0 ? made : errno;
        __error = AppendFile::describeError(error);
        failedName = made != 0 ? dir : path;
        openError = __error;
        return false;
    }
    if (fd_log >= 0) {
        ::close(fd_log);
    }
    fd_log = file;
    fileName = path;
    failedName.clear();
    openError.clear();
    return true;
}

// Records the date, reads the configuration and opens the file of the date
// for appending. Leaves the file open so far (if any) in place when no
// directory is configured, the directory cannot be made or the new file
// cannot be opened.
void init_file_path() REQUIRES(logMutex) {
    std::time_t now = currentTime();
    std::tm local;
    if (localtime_r(&now, &local) == nullptr) {
        std::perror("log init_file_path: ERROR GETTING SYSTEM TIME.");
        return;
    }
    // Recorded before anything can fail, so that a failure is not retried on
    // every line but at the next change of date.
    log_day = dateOf(local);

    // The directory is fixed once configured; until then it is looked up at
    // each change of date.
    if (dir.empty()) {
        dir = Config::readString("LogDirectory");
    }
    if (dir.empty()) {
        return;
    }
    logToTerminal = Config::readString("LogToTerminal") == "False" ? 0 : 1;
    std::string error;
    openFileOfDay(local, error);
}

// A line meant for the file is lost: the first loss since the file was last
// written is told on standard error.
void noteLost(const std::string& __name, const std::string& __error) REQUIRES(logMutex) {
    if (!failing) {
        std::fprintf(stderr, "shoal: cannot write the log file %s: %s\n", __name.c_str(),
                     __error.c_str());
        std::fflush(stderr);
        failing = true;
    }
    ++lostLines;
}

// Ends a run of failures: tells how many lines it lost.
void tellLost() REQUIRES(logMutex) {
    if (failing && lostLines != 0) {
        std::fprintf(stderr, "shoal: %llu log lines lost\n",
                     static_cast<unsigned long long>(lostLines));
        std::fflush(stderr);
    }
    failing = false;
    lostLines = 0;
}

void closeFile() REQUIRES(logMutex) {
    if (fd_log >= 0) {
        ::close(fd_log);
        fd_log = -1;
    }
    fileName.clear();
}

} // namespace

bool FileLog::openLog(std::string& __directory, std::string& __error) {
    MutexGuard guard(logMutex);
    __directory = Config::readString("LogDirectory");
    if (__directory.empty()) {
        return true;
    }
    std::time_t now = currentTime();
    std::tm local;
    if (localtime_r(&now, &local) == nullptr) {
        __error = "the local time is unavailable";
        return false;
    }
    dir = __directory;
    logToTerminal = Config::readString("LogToTerminal") == "False" ? 0 : 1;
    log_day = dateOf(local);
    return openFileOfDay(local, __error);
}

void FileLog::writeLine(const std::string& __log) {
    MutexGuard guard(logMutex);
    std::time_t now = currentTime();
    std::tm local;
    if (localtime_r(&now, &local) == nullptr) {
        return;
    }
    if (dateOf(local) != log_day) {
        init_file_path();
    }

    char tmp[16];
    if (std::strftime(tmp, sizeof(tmp), "%X", &local) == 0) {
        tmp[0] = '\0'; // the contents are undefined when the time does not fit
    }
    const std::string line = std::string("[") + tmp + "]" + __log;
    if (!dir.empty()) {
        std::string error;
        if (fd_log < 0) {
            noteLost(failedName, openError);
        } else if (!AppendFile::appendWhole(fd_log, line + "\r\n", error)) {
            noteLost(fileName, error);
        } else {
            tellLost();
        }
    }
    // The console copy goes out even while no file is open, so that no line
    // disappears unseen.
    if (logToTerminal != 0) {
        printLine(line);
    }
}

void FileLog::reopen() {
    MutexGuard guard(logMutex);
    if (dir.empty()) {
        return;
    }
    tellLost();
    std::time_t now = currentTime();
    std::tm local;
    if (localtime_r(&now, &local) == nullptr) {
        return;
    }
    closeFile();
    log_day = dateOf(local);
    std::string error;
    if (!openFileOfDay(local, error)) {
        noteLost(failedName, error);
        lostLines = 0;
    }
}

void FileLog::close() {
    MutexGuard guard(logMutex);
    tellLost();
    closeFile();
}

void FileLog::setClock(Clock __clock) {
    MutexGuard guard(logMutex);
    log_clock = __clock;
}

void FileLog::resetForTest() {
    MutexGuard guard(logMutex);
    closeFile();
    log_day = 0;
    dir.clear();
    logToTerminal = 1;
    failedName.clear();
    openError.clear();
    failing = false;
    lostLines = 0;
}
