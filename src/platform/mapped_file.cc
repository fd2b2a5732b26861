/*
 * Holds one read-only mapping as an address and a length, null and 0 meaning that nothing is
 * mapped. Moves leave their source in that empty state, so each mapping is released once.
 */
#include "platform/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace kyt {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { Unmap(); }

void MappedFile::Unmap() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

StatusOr<MappedFile> MappedFile::Map(const FileHandle& file, size_t size) {
  MappedFile mapped;
  // mmap refuses a length of 0, so without this an empty file would count as a failure.
  if (size == 0) return mapped;
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (address == MAP_FAILED) return Status::Failure(ErrorNumber(errno));
  mapped.data_ = static_cast<const uint8_t*>(address);
  mapped.size_ = size;
  return mapped;
}

}  // namespace kyt
