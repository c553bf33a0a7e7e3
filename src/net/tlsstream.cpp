/*
 * Wraps one SSL object around a socket handle it does not own, through a custom OpenSSL BIO whose
 * callbacks reach the TlsStream via the BIO's data pointer. make() builds the SSL object, installs
 * the BIO and sets partial writes. When OpenSSL reads, readBio first hands out the bytes read
 * ahead before TLS began, then receives from the handle without blocking. Would-block results set
 * the BIO's retry flags, which OpenSSL reports as wanting to read or write. Ends and failures are
 * kept in seenEnd, reset and lastErrno for the transport to ask about.
 */
#include "net/tlsstream.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

void TlsSessionFree::operator()(SSL_SESSION* __session) const {
    SSL_SESSION_free(__session);
}

std::unique_ptr<TlsStream> TlsStream::make(SSL_CTX* __context, int __handle,
                                           std::string __preread) {
    BIO_METHOD* method = getBioMethod();
    if (!__context || !method || __handle < 0)
        return nullptr;
    // Each early return below frees what was made: the destructor's SSL_free takes the SSL object
    // and any BIO already attached, and does nothing while ssl is still null.
    std::unique_ptr<TlsStream> stream(new TlsStream);
    stream->handle = __handle;
    stream->preread = std::move(__preread);
    stream->ssl = SSL_new(__context);
    if (!stream->ssl)
        return nullptr;
    // A write returns as each record has gone to the handle, so that a send
    // cut off counts every record the peer may yet receive.
    SSL_set_mode(stream->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    BIO* bio = BIO_new(method);
    if (!bio)
        return nullptr;
    BIO_set_data(bio, stream.get());
    BIO_set_init(bio, 1);
    // One BIO both ways: SSL takes its one reference.
    SSL_set_bio(stream->ssl, bio, bio);
    return stream;
}

TlsStream::~TlsStream() {
    SSL_free(ssl);
}

// Made once for the process, on first use, and kept to its end.
BIO_METHOD* TlsStream::getBioMethod() {
    // A function-local static, so C++ runs this initialisation once even when threads race. When
    // BIO_meth_new fails, the null is kept, and every make() then returns null.
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "shoal socket");
        if (made) {
            BIO_meth_set_read(made, readBio);
            BIO_meth_set_write(made, writeBio);
            BIO_meth_set_ctrl(made, controlBio);
        }
        return made;
    }();
    return method;
}

int TlsStream::readBio(BIO* __bio, char* __data, int __size) {
    TlsStream* stream = static_cast<TlsStream*>(BIO_get_data(__bio));
    // Cleared first so that a retry flag from an earlier call never outlives a read that got bytes
    // or failed.
    BIO_clear_retry_flags(__bio);
    if (__size <= 0)
        return 0;
    // Bytes read ahead before TLS began come first, in their order.
    if (stream->prereadTaken < stream->preread.size()) {
        // Example: ten bytes read ahead, read four at a time, go out as 4, 4 and 2, and only then
        // does the handle get read.
        size_t count = stream->preread.size() - stream->prereadTaken;
        if (count > static_cast<size_t>(__size))
            count = static_cast<size_t>(__size);
        std::memcpy(__data, stream->preread.data() + stream->prereadTaken, count);
        stream->prereadTaken += count;
        if (stream->prereadTaken == stream->preread.size()) {
            // Frees the read-ahead buffer and resets the offset, so that BIO_CTRL_PENDING reports
            // 0 once it is spent.
            std::string().swap(stream->preread);
            stream->prereadTaken = 0;
        }
        return static_cast<int>(count);
    }
    ssize_t count;
    do {
        count = ::recv(stream->handle, __data, static_cast<size_t>(__size), MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    // The peer's end is returned as 0; OpenSSL then reports SSL_ERROR_SYSCALL or ZERO_RETURN, and
    // hasSeenEnd() tells which end it was.
    if (count == 0)
        stream->seenEnd = true;
    if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The retry flag makes SSL_get_error answer SSL_ERROR_WANT_READ, which the transport
            // turns into a wait on the handle.
            BIO_set_retry_read(__bio);
            return -1;
        }
        stream->lastErrno = errno;
        stream->reset = stream->reset || errno == ECONNRESET || errno == EPIPE;
    }
    return static_cast<int>(count);
}

int TlsStream::writeBio(BIO* __bio, const char* __data, int __size) {
    TlsStream* stream = static_cast<TlsStream*>(BIO_get_data(__bio));
    BIO_clear_retry_flags(__bio);
    if (__size <= 0)
        return 0;
    ssize_t count;
    do {
        count = ::send(stream->handle, __data, static_cast<size_t>(__size),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // As with reads, the retry flag becomes SSL_ERROR_WANT_WRITE, and the caller waits for
            // room at the handle.
            BIO_set_retry_write(__bio);
            return -1;
        }
        stream->lastErrno = errno;
        stream->reset = stream->reset || errno == ECONNRESET || errno == EPIPE;
    }
    return static_cast<int>(count);
}

long TlsStream::controlBio(BIO* __bio, int __command, long, void*) {
    TlsStream* stream = static_cast<TlsStream*>(BIO_get_data(__bio));
    switch (__command) {
    case BIO_CTRL_FLUSH:
        return 1; // nothing is held back: every write goes to the handle
    case BIO_CTRL_EOF:
        return stream->seenEnd ? 1 : 0;
    case BIO_CTRL_PENDING:
        // Counts only the read-ahead bytes still held; bytes waiting at the handle are not known
        // here.
        return static_cast<long>(stream->preread.size() - stream->prereadTaken);
    default:
        // Any other control command is answered 0, as unsupported.
        return 0;
    }
}
