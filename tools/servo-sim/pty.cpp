/*
 * Sets up a pseudo-terminal pair and moves single bytes and chunks across its master side, which
 * never blocks. A run opens the pair and may first wait for a program to open the slave side.
 * After that its pacing loop alternates read_available with wait, while bytes sent by the firmware
 * go out through write. The object owns both descriptors from open until its destructor.
 */
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace servo_sim {

std::unique_ptr<Pty> Pty::open(std::string* error) {
    std::unique_ptr<Pty> pty(new Pty);
    // Reads errno straight after the failed step. Returning null also destroys the half-built
    // object, whose destructor closes just those descriptors that are no longer -1.
    auto fail = [&](const char* step) {
        *error = std::string(step) + ": " + std::strerror(errno);
        return nullptr;
    };
    pty->master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty->master_ < 0) return fail("posix_openpt");
    if (grantpt(pty->master_) != 0) return fail("grantpt");
    if (unlockpt(pty->master_) != 0) return fail("unlockpt");
    const char* name = ptsname(pty->master_);
    if (name == nullptr) return fail("ptsname");
    pty->path_ = name;
    // Without O_NONBLOCK, read_available would hang once the buffer is empty, and write would hang
    // once it is full.
    const int flags = fcntl(pty->master_, F_GETFL);
    if (flags < 0 || fcntl(pty->master_, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");

    pty->slave_ = ::open(pty->path_.c_str(), O_RDWR | O_NOCTTY);
    if (pty->slave_ < 0) return fail(pty->path_.c_str());
    termios raw{};
    if (tcgetattr(pty->slave_, &raw) != 0) return fail("tcgetattr");
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    if (tcsetattr(pty->slave_, TCSANOW, &raw) != 0) return fail("tcsetattr");
    return pty;
}

Pty::~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

std::string Pty::read_available(size_t limit) const {
    std::string out;
    char chunk[256];
    // A limit of 0 returns an empty string without a read; otherwise the last chunk is cut so that
    // the result never exceeds the limit.
    while (out.size() < limit) {
        const ssize_t n = read(master_, chunk, std::min(sizeof chunk, limit - out.size()));
        if (n > 0) {
            out.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return out;  // EAGAIN: nothing more for now
    }
    return out;
}

void Pty::wait(std::chrono::nanoseconds timeout, bool for_input) {
    if (timeout.count() <= 0) return;
    pollfd p{master_, POLLIN, 0};
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    // The part below a second goes in the nanosecond field, which must stay under 1000000000: 1.5
    // s becomes 1 s and 500000000 ns.
    const timespec t{static_cast<time_t>(s.count()), static_cast<long>((timeout - s).count())};
    ppoll(&p, for_input ? 1 : 0, &t, nullptr);  // EINTR included: the caller looks at what interrupted it
}

bool Pty::wait_for_terminal(const volatile std::sig_atomic_t& interrupted) const {
    // The slave stays open here (it keeps the line's settings), so an open shows only as an event
    // on its device node.
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, path_.c_str(), IN_OPEN) < 0) {
        if (watch >= 0) close(watch);
        return true;  // nothing to wait with: run at once
    }
    bool opened = false;
    while (!opened && interrupted == 0) {
        pollfd p{watch, POLLIN, 0};
        // The 200 ms limit bounds the delay when a signal lands between the loop's test and poll.
        // An interrupted poll gives -1, which counts as not opened, so the flag is tested again.
        opened = poll(&p, 1, 200) > 0;
    }
    close(watch);
    return opened;
}

void Pty::write(unsigned char byte) const {
    for (;;) {
        const ssize_t n = ::write(master_, &byte, 1);
        // Just an interrupted call is retried; a full buffer gives EAGAIN, and the byte is
        // dropped.
        if (n >= 0 || errno != EINTR) return;
    }
}

}  // namespace servo_sim
