#pragma once
// Files that hold what must outlive a crash or a power cut: written at a place, forced to the
// disk, held by one process at a time. A file is the C runtime's descriptor on every system, so
// the code above keeps one type; a failure leaves its reason in errno on every system too.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace nira::platform {

enum class FileUse {
    Read,     // an existing file, read only
    Update,   // read and written at places; made if missing
    Replace,  // written from its start; made if missing, emptied if not
    Append,   // each write at its end; made if missing
};

// A descriptor, or -1. The file is not handed to child processes, and stays removable while
// open (a spool drops a file another of its descriptors still reads).
int openFile(const std::filesystem::path& path, FileUse use);
void closeFile(int fd);
// What one call read or wrote (0 at the end of the file), or -1.
long long readAt(int fd, void* into, std::size_t size, std::uint64_t offset);
long long writeAt(int fd, const void* from, std::size_t size, std::uint64_t offset);
// Writes after what the last write left (at the end for Append).
long long writeFile(int fd, const void* from, std::size_t size);
// Cuts the file to `size`; the next writeFile goes there.
bool truncateFile(int fd, std::uint64_t size);
bool fileSize(int fd, std::uint64_t& size);
// Forces the file's data to the disk: 0, or the errno of the failure.
int syncFile(int fd);
// A second descriptor of the same open file, or -1.
int duplicateFile(int fd);
// A folder opened so that syncFile forces its names to the disk; -1 where the file system keeps
// them without it (Windows).
int openFolderToSync(const std::filesystem::path& folder);
// Takes the file for this process alone without waiting; false if another holds it (or the
// system refused, errno says). Let go when the descriptor closes or the process ends. The bytes
// stay readable to others: a holder may write a note for them there.
bool lockFile(int fd);

// A file's bytes mapped read-only, not copied: a spool's file may be tens of megabytes.
class MappedFile {
  public:
    // Empty (data() null) if the file could not be mapped.
    MappedFile(int fd, std::size_t size);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace nira::platform
