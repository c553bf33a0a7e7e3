// CertificateAuthority: the CA of the user's own that shoal signs the leaf
// certificates of intercepted hosts with. makeCa() writes it once, into a
// directory of the user's choosing: DIR/shoal-ca.pem, the certificate that
// clients are told to trust, and DIR/shoal-ca.key, its private key, made
// readable by its owner alone from the moment it exists. Nothing is ever
// overwritten: a CA that clients trust stays the one they trust. Nor is
// anything written into a directory that someone else could change: one
// that group or others may write, or that another user owns, could have the
// key read or the certificate swapped by them.
//
// The key is ECDSA on P-256. The certificate is self-signed (SHA-256), a CA
// that signs leaves only (basicConstraints CA:TRUE, pathlen 0, and keyUsage
// keyCertSign and cRLSign, both critical), with a subjectKeyIdentifier, a
// random serial of 159 bits, valid from an hour before it is made (for
// clocks a little behind) for ten years, and a subject of this machine and
// moment: O "shoal", CN "shoal CA, HOSTNAME, 2026-12-13T14:20:05Z", so that
// two CAs made anywhere never share a name.
//
// Static members only; they keep no state and may be called from any thread.
// OpenSSL's errors come back as text in the result, never printed.
#ifndef SHOAL_CERTIFICATEAUTHORITY_H
#define SHOAL_CERTIFICATEAUTHORITY_H

#include <sys/types.h>

#include <string>

class CertificateAuthority {
public:
    // The names of the two files in the CA's directory.
    static constexpr const char* certificateName = "shoal-ca.pem";
    static constexpr const char* keyName = "shoal-ca.key";
    // The years the certificate is valid for.
    static constexpr int validYears = 10;
    // The seconds its validity starts before it is made.
    static constexpr long backdateSeconds = 3600;
    // The modes of the two files: the key its owner's alone.
    static constexpr unsigned keyMode = 0600;
    static constexpr unsigned certificateMode = 0644;
    // The mode of a directory makeCa() makes.
    static constexpr unsigned directoryMode = 0700;

    enum class Result {
        Made,    // both files written
        Exists,  // one of the files was there already; nothing was written
        Refused, // the directory is not its user's alone; nothing was written
        Failed,  // a file could not be written, or OpenSSL failed; nothing is left
    };

    // Makes a new CA in __dir: its key, then its certificate. __dir is made
    // when it is missing, and so are its parents, each with mode 0700. The
    // directory is then opened (through a symbolic link too) and the one
    // opened is checked and written into: one that group or others may
    // write, or that a user other than this process's (or root) owns, is
    // Refused. Each file is created only when it does not exist (O_EXCL, so
    // that even a file made meanwhile by someone else is never written over),
    // the key with mode 0600 from its creation. When the certificate cannot
    // be written after the key was, the key is removed. Made, or Exists,
    // Refused or Failed with one line in __error (without its end) that names
    // the directory or the file and the reason.
    static Result makeCa(const std::string& __dir, std::string& __error);

    // "" when __owner is the user this process runs as, or root; otherwise
    // why a file that __owner owns is not to be trusted with a CA: "owned by
    // nobody (uid 65534), not by root, who runs shoal" (the uid alone when
    // it has no name).
    static std::string getOwnerProblem(uid_t __owner);

    // The paths of the two files in __dir, with one slash before the name.
    static std::string getCertificatePath(const std::string& __dir);
    static std::string getKeyPath(const std::string& __dir);
    // The common name of a CA made on __host at __time (seconds since the
    // epoch): "shoal CA, HOST, YYYY-MM-DDTHH:MM:SSZ", the host cut short when
    // the name would pass the 64 characters a common name may have.
    static std::string getCommonName(const std::string& __host, long long __time);
};

#endif
