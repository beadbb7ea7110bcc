// Errors as Windows names them, and the objects behind the backend's handles.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix_serial_device.hpp"

namespace nira::platform::posix::detail {

namespace {
// Each thread keeps its own last error, as Windows does, so one thread's failure never overwrites
// what another thread is about to read.
thread_local DWORD tLastError = ERROR_SUCCESS;
}  // namespace

DWORD lastError() {
    return tLastError;
}

void setLastError(DWORD error) {
    tLastError = error;
}

// Records `error` for lastError() and returns FALSE, so a failing call can end with `return
// fail(...)`.
BOOL fail(DWORD error) {
    tLastError = error;
    return FALSE;
}

// True for the errors a descriptor gives when it has no modem control lines to query (it is not a
// terminal, or the call is unsupported), as opposed to a real failure.
bool noModemLines(int err) {
    return err == ENOTTY || err == EINVAL || err == ENOSYS;
}

// Maps an open or I/O errno onto the Windows code a caller expects: EBUSY from a port already
// locked becomes ERROR_ACCESS_DENIED, and anything unlisted becomes ERROR_GEN_FAILURE.
DWORD errorFromErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return ERROR_FILE_NOT_FOUND;
        case EWOULDBLOCK:
        case EBUSY:
            return ERROR_ACCESS_DENIED;  // held by another program
        case EACCES:
        case EPERM:
            return ERROR_PRIVILEGE_NOT_HELD;  // this user may not use the device
        case EIO:
        case EBADF:
            return ERROR_DEVICE_NOT_CONNECTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Milliseconds left until `deadline`, clamped to 0..2^30: a past deadline gives a zero poll
// timeout, and a far one cannot overflow the int.
int msUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

Event::Event(bool manual, bool initial) : manualReset(manual), signalled(initial) {}

Event::~Event() {
    if (const int made = fd.load(); made >= 0) {
        ::close(made);
    }
}

namespace {

void raise(int fd) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

void drain(int fd) {
    std::uint64_t value = 0;
    (void)!::read(fd, &value, sizeof value);  // non-blocking: nothing to take is fine
}

}  // namespace

// The eventfd is written only when this call turns the event from unset to set while some thread
// polls on it; `raised` records the write so reset() knows a count waits to be drained.
void Event::set() {
    if (!signalled.exchange(true) && polling.load() > 0) {
        if (const int made = fd.load(); made >= 0) {
            raised.store(true);
            raise(made);
        }
    }
}

// Drains only if the event was set and a write was made for it, so resetting an unset event, or
// one nobody polled, reads nothing.
void Event::reset() {
    if (signalled.exchange(false) && raised.exchange(false)) {
        drain(fd.load());
    }
}

// Tests the event without blocking; an auto-reset event is cleared as it is taken, while a
// manual-reset one stays set.
bool Event::take() {
    if (!signalled.load()) {
        return false;
    }
    if (!manualReset) {
        reset();
    }
    return true;
}

// The eventfd is made on first use. If two threads race, compare_exchange keeps the first one
// stored; the loser closes its own and returns the winner's, which the failed exchange wrote into
// `none`.
int Event::pollFd() {
    if (const int made = fd.load(); made >= 0) {
        return made;
    }
    const int made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (made < 0) {
        return -1;
    }
    int none = -1;
    if (!fd.compare_exchange_strong(none, made)) {
        ::close(made);
        return none;
    }
    return made;
}

void Event::dropStale() {
    // Readable and not set: whatever wrote it (a set's write may land after the reset that took
    // it back), drain it, or the next poll returns at once.
    if (!signalled.load()) {
        drain(fd.load());
    }
}

// Null and INVALID_HANDLE_VALUE both count as no object; any other handle is taken to point at an
// Object.
Object* object(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return static_cast<Object*>(h);
}

// dynamic_cast gives null when the handle is some other kind of Object, so device() and event()
// double as type checks.
Device* device(HANDLE h) {
    return dynamic_cast<Device*>(object(h));
}
Event* event(HANDLE h) {
    return dynamic_cast<Event*>(object(h));
}

// Sets `dev` and tells in one code whether the handle is unusable: not a device at all, or a
// device that has hung up.
DWORD liveDevice(HANDLE h, Device*& dev) {
    dev = device(h);
    if (dev == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    return dev->hungUp() ? ERROR_DEVICE_NOT_CONNECTED : ERROR_SUCCESS;
}

// Turns a Windows-style port name into a path: \\.\ttyUSB0 and ttyUSB0 both become /dev/ttyUSB0.
// An absolute path stays as it is, and a null or empty name gives an empty string.
std::string devicePath(const char* name) {
    std::string path = name != nullptr ? name : "";
    const std::string prefix = "\\\\.\\";
    if (path.rfind(prefix, 0) == 0) {
        path.erase(0, prefix.size());
    }
    if (path.empty()) {
        return path;
    }
    return path.front() == '/' ? path : "/dev/" + path;
}

}  // namespace nira::platform::posix::detail
