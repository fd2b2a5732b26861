// A file mapped whole into memory for reading; unmapped when its owner goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "platform/status.h"

namespace kyt {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the first `size` bytes of `file` read-only and shared: pages are
  // read when first touched and belong to the page cache, not to the
  // process. A size of 0 maps nothing and succeeds.
  static StatusOr<MappedFile> Map(const FileHandle& file, size_t size);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void Unmap();

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kyt
