// Wakeup: a descriptor that one thread waits on with poll, beside its
// sockets, and that any other thread raises to wake it (an eventfd). Raises
// that come before the waiter looks wake it once; clear() takes them back,
// so that the next raise wakes it again.
#ifndef SHOAL_WAKEUP_H
#define SHOAL_WAKEUP_H

class Wakeup {
public:
    // Makes the descriptor; isOpen() tells whether that succeeded.
    Wakeup();
    ~Wakeup();

    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // False when no descriptor could be made (the process is out of them).
    bool isOpen() const { return handle >= 0; }
    // The descriptor to wait on for POLLIN; -1 when there is none.
    int getHandle() const { return handle; }
    // Wakes the waiter. Any thread.
    void raise();
    // Takes back every raise so far. The waiter's thread.
    void clear();

private:
    const int handle; // set once by the constructor
};

#endif
