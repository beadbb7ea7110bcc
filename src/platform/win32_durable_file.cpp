/*
 * Implements the durable-file calls on Windows over CreateFileW handles wrapped as C runtime
 * descriptors, so callers keep working with int descriptors and errno. Each call turns the
 * descriptor back into its handle. Each failure is translated from the system's error into the
 * errno a POSIX caller would test. Reads and writes at an offset pass that offset in an
 * OVERLAPPED, and a single call moves at most one DWORD of bytes.
 */
#include "platform/durable_file.hpp"
#include "platform/win_types.hpp"  // windows.h, lean

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace nira::platform {

namespace {

// The system's reason as the errno the code above reads, for the failures a file meets.
void setErrno(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            errno = EACCES;
            break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            errno = EBUSY;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_TOO_MANY_OPEN_FILES:
            errno = EMFILE;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            errno = ENOMEM;
            break;
        case ERROR_INVALID_HANDLE:
            errno = EBADF;
            break;
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
            errno = ENAMETOOLONG;
            break;
        default:
            errno = EIO;
            break;
    }
}

HANDLE handleOf(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// A descriptor owning `handle`, which is closed if none can be made.
int descriptorFor(HANDLE handle, int flags) {
    // On success the descriptor owns the handle, and _close closes both; on failure nothing would
    // own it, so it is closed here.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

// Splits a 64-bit offset into OVERLAPPED's two 32-bit halves: 0x100000010 gives Offset 0x10 and
// OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    place.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    return place;
}

// ReadFile and WriteFile take a DWORD length, so a larger request is cut to 4294967295 bytes and
// the caller sees a short count.
DWORD chunk(std::size_t size) {
    return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

}  // namespace

int openFile(const std::filesystem::path& path, FileUse use) {
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    int flags = _O_RDONLY;
    // Update and Append create a missing file, Replace empties an existing one, and Read requires
    // the file to exist.
    switch (use) {
        case FileUse::Read:
            break;
        case FileUse::Update:
            access = GENERIC_READ | GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            flags = _O_RDWR;
            break;
        case FileUse::Replace:
            access = GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            flags = _O_WRONLY;
            break;
        case FileUse::Append:
            access = FILE_APPEND_DATA | SYNCHRONIZE;
            disposition = OPEN_ALWAYS;
            flags = _O_WRONLY | _O_APPEND;
            break;
    }
    // Sharing read, write and delete lets other processes read the file while it is open, and lets
    // it be renamed or deleted meanwhile.
    const HANDLE handle =
        ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        setErrno(::GetLastError());
        return -1;
    }
    return descriptorFor(handle, flags);
}

void closeFile(int fd) {
    ::_close(fd);
}

long long readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
    OVERLAPPED place = at(offset);
    DWORD done = 0;
    if (!::ReadFile(handleOf(fd), into, chunk(size), &done, &place)) {
        const DWORD error = ::GetLastError();
        // Reading at or past the end of the file reports 0 bytes, like pread, not an error.
        if (error == ERROR_HANDLE_EOF) {
            return 0;
        }
        setErrno(error);
        return -1;
    }
    return done;
}

long long writeAt(int fd, const void* from, std::size_t size, std::uint64_t offset) {
    OVERLAPPED place = at(offset);
    DWORD done = 0;
    if (!::WriteFile(handleOf(fd), from, chunk(size), &done, &place)) {
        setErrno(::GetLastError());
        return -1;
    }
    return done;
}

// Writes at the file pointer; a handle opened for Append holds only FILE_APPEND_DATA, so each of
// its writes lands at the end of the file.
long long writeFile(int fd, const void* from, std::size_t size) {
    DWORD done = 0;
    if (!::WriteFile(handleOf(fd), from, chunk(size), &done, nullptr)) {
        setErrno(::GetLastError());
        return -1;
    }
    return done;
}

bool truncateFile(int fd, std::uint64_t size) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    const HANDLE handle = handleOf(fd);
    // The pointer is moved to `size` first because SetEndOfFile cuts or extends the file at the
    // pointer, which stays there afterwards.
    if (!::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) {
        setErrno(::GetLastError());
        return false;
    }
    return true;
}

bool fileSize(int fd, std::uint64_t& size) {
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(handleOf(fd), &length)) {
        setErrno(::GetLastError());
        return false;
    }
    size = static_cast<std::uint64_t>(length.QuadPart);
    return true;
}

// Unlike the calls that return -1, this returns 0 or the errno itself.
int syncFile(int fd) {
    if (!::FlushFileBuffers(handleOf(fd))) {
        setErrno(::GetLastError());
        return errno;
    }
    return 0;
}

int duplicateFile(int fd) {
    HANDLE copy = nullptr;
    const HANDLE process = ::GetCurrentProcess();
    if (!::DuplicateHandle(process, handleOf(fd), process, &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        setErrno(::GetLastError());
        return -1;
    }
    // The new descriptor is flagged _O_RDWR whatever the original was, while DUPLICATE_SAME_ACCESS
    // gives the handle itself the original's access.
    return descriptorFor(copy, _O_RDWR);
}

int openFolderToSync(const std::filesystem::path& /*folder*/) {
    return -1;  // NTFS logs its names itself
}

bool lockFile(int fd) {
    // A byte far past any content is locked, not the content: a locked range cannot be read by
    // another, and the holder's note must be.
    OVERLAPPED place = at(0x7FFFFFFF00000000ULL);
    // LOCKFILE_FAIL_IMMEDIATELY makes a lock held elsewhere fail at once instead of waiting; that
    // failure, ERROR_LOCK_VIOLATION, reaches the caller as EBUSY.
    if (!::LockFileEx(handleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &place)) {
        setErrno(::GetLastError());
        return false;
    }
    return true;
}

// A zero size leaves the object unmapped, because an empty file cannot be mapped; any later
// failure leaves it unmapped too, with no error reported.
MappedFile::MappedFile(int fd, std::size_t size) {
    if (size == 0) {
        return;
    }
    const HANDLE mapping =
        ::CreateFileMappingW(handleOf(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        return;
    }
    // The view keeps the mapping as long as it needs it.
    const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    ::CloseHandle(mapping);
    if (view == nullptr) {
        return;
    }
    data_ = static_cast<const char*>(view);
    size_ = size;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::UnmapViewOfFile(data_);
    }
}

}  // namespace nira::platform
