// PlainTransport: a socket's bytes as they are, straight through the
// handle: the transport every socket starts with. Receives and sends are the
// system's own, within the socket's time limits (SO_RCVTIMEO, SO_SNDTIMEO)
// and its receive deadline; bytes may go from handle to handle by splice.
#ifndef SHOAL_PLAINTRANSPORT_H
#define SHOAL_PLAINTRANSPORT_H

#include "net/transport.h"

class PlainTransport : public Transport {
public:
    explicit PlainTransport(SocketState& __socket) : Transport(__socket) {}

    const char* getName() const override { return "plain"; }
    bool canSplice() const override { return true; }
    bool canStartTls() const override { return true; }
    bool sendsEndNotice() const override { return false; }
    int receive(char* __data, int __size) override;
    int send(const char* __data, int __size, bool __more) override;
    // Never raises SIGPIPE, though a splice() to a socket whose peer has
    // gone would.
    int spliceFrom(SocketState& __from, SplicePipe& __pipe, int __wanted) override;
    int sendFile(int __file, uint64_t __offset, int __size) override;
    void peekAtHandle(std::string& __bytes, size_t __missing, int __milliseconds) override;
    bool hasPendingBytes() const override;
    bool isIdleAndOpen() const override;
    bool waitReadable(int __milliseconds) override;
    void shutdownSending() override;

private:
    // Sends __size bytes by calls of __sendPart(bytes sent so far), each a
    // system call that sends part of the rest: what was sent, or -1 when
    // nothing was; sendFailed once not all of it went.
    template <typename SendPart> int sendWhole(int __size, SendPart __sendPart);
};

#endif
