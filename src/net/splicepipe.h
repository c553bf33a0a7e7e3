// SplicePipe: a pipe through which a relay moves a body from one socket to
// another with splice(), so that its bytes never pass through user space
// (HttpSocket::spliceFrom). One relay owns it; it holds at most one piece,
// which is moved on before the next is taken. Its pages are the kernel's,
// and only while a piece is in it.
#ifndef SHOAL_SPLICEPIPE_H
#define SHOAL_SPLICEPIPE_H

class SplicePipe {
public:
    // The most one piece may hold, when the system allows that much.
    static constexpr int wantedCapacity = 1024 * 1024;

    // Makes the pipe; isOpen() tells whether that worked (descriptors may
    // run out: the relay then copies).
    SplicePipe();
    ~SplicePipe();
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    bool isOpen() const { return readEnd >= 0; }
    // The bytes one piece may hold.
    int getCapacity() const { return capacity; }
    int getReadEnd() const { return readEnd; }
    int getWriteEnd() const { return writeEnd; }

private:
    int readEnd = -1;
    int writeEnd = -1;
    int capacity = 0;
};

#endif
