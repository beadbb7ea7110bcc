/*
 * Thin POSIX wrappers for file access: open by intended use, positional and sequential reads and
 * writes, truncation, size, data sync, descriptor duplication, a folder descriptor for syncing, a
 * non-blocking exclusive lock, and a read-only private memory map that its destructor unmaps. Most
 * calls pass the system result straight back, so callers see -1 and errno on failure.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nira::platform {

// Every mode adds close-on-exec, and a file created here gets owner-only read and write
// permission.
int openFile(const std::filesystem::path& path, FileUse use) {
    int flags = O_CLOEXEC;
    switch (use) {
        case FileUse::Read:
            flags |= O_RDONLY;
            break;
        case FileUse::Update:
            flags |= O_RDWR | O_CREAT;
            break;
        case FileUse::Replace:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case FileUse::Append:
            flags |= O_WRONLY | O_CREAT | O_APPEND;
            break;
    }
    return ::open(path.c_str(), flags, 0600);
}

void closeFile(int fd) {
    ::close(fd);
}

long long readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
    return ::pread(fd, into, size, static_cast<off_t>(offset));
}

long long writeAt(int fd, const void* from, std::size_t size, std::uint64_t offset) {
    return ::pwrite(fd, from, size, static_cast<off_t>(offset));
}

long long writeFile(int fd, const void* from, std::size_t size) {
    return ::write(fd, from, size);
}

// Also moves the file offset to the new end, so a later writeFile continues from there; false if
// either step fails.
bool truncateFile(int fd, std::uint64_t size) {
    const auto end = static_cast<off_t>(size);
    return ::ftruncate(fd, end) == 0 && ::lseek(fd, end, SEEK_SET) == end;
}

bool fileSize(int fd, std::uint64_t& size) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

// Returns 0 on success, otherwise the errno of the failed sync.
int syncFile(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int duplicateFile(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int openFolderToSync(const std::filesystem::path& folder) {
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Non-blocking: returns false at once when another open file description holds the lock.
bool lockFile(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// A zero size or a failed mmap returns without setting data_ or size_, leaving nothing mapped.
MappedFile::MappedFile(int fd, std::size_t size) {
    if (size == 0) {
        return;
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        return;
    }
    ::madvise(map, size, MADV_SEQUENTIAL);
    data_ = static_cast<const char*>(map);
    size_ = size;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::munmap(const_cast<char*>(data_), size_);
    }
}

}  // namespace nira::platform
