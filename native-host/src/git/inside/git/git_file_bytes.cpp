/*
 * Keeps a mapping, its length and its watch number together under one owner: map() fills them in,
 * moves hand them over whole, and unmap() gives them up.
 */
#include "git_file_bytes.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

#include "held_paths.h"
#include "sys_files.h"

namespace lindenmoor {

// The source is left with no mapping and watch -1, so its destructor does not unmap what this
// object now owns.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : held_(std::move(other.held_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mappedSize_(std::exchange(other.mappedSize_, 0)),
      watch_(std::exchange(other.watch_, -1)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  // Moving onto itself would otherwise unmap the very bytes being kept.
  if (this != &other) {
    unmap();
    held_ = std::move(other.held_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    mappedSize_ = std::exchange(other.mappedSize_, 0);
    watch_ = std::exchange(other.watch_, -1);
  }
  return *this;
}

FileBytes::~FileBytes() { unmap(); }

void FileBytes::unmap() {
  // The watch ends before the unmapping, since the system may give the same addresses to another
  // mapping at once.
  unwatchMapping(watch_);
  watch_ = -1;
  if (mapped_ != nullptr) ::munmap(mapped_, mappedSize_);
  mapped_ = nullptr;
  mappedSize_ = 0;
}

Status FileBytes::map(int fd, size_t size, const std::string& path, FileBytes* out) {
  *out = FileBytes();
  // mmap refuses a length of zero.
  if (size == 0) return Status::OK();
  // Mapped for reading with every page in place at once, then made
  // writable: populating a writable private mapping would copy every page.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) return systemFailure("mmap", path, errno);
  if (::mprotect(mapped, size, PROT_READ | PROT_WRITE) != 0) {
    // Saved first, as munmap may overwrite errno.
    int err = errno;
    ::munmap(mapped, size);
    return systemFailure("mprotect", path, err);
  }
  out->mapped_ = static_cast<char*>(mapped);
  out->mappedSize_ = size;
  out->watch_ = watchMapping(mapped, size);
  return Status::OK();
}

}  // namespace lindenmoor
