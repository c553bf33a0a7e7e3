#include "net/splicepipe.h"

#include <fcntl.h>
#include <unistd.h>

SplicePipe::SplicePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    readEnd = ends[0];
    writeEnd = ends[1];
    // A larger pipe moves a fast body in fewer calls; the system may allow
    // less than asked (pipe-max-size), and the default is kept then.
    fcntl(writeEnd, F_SETPIPE_SZ, wantedCapacity);
    capacity = fcntl(writeEnd, F_GETPIPE_SZ);
    if (capacity <= 0)
        capacity = 65536;
}

SplicePipe::~SplicePipe() {
    if (readEnd >= 0)
        ::close(readEnd);
    if (writeEnd >= 0)
        ::close(writeEnd);
}
