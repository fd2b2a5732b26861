#include "engine/index_cache.h"

#include <cstddef>
#include <cstring>
#include <algorithm>
#include <utility>

#include "engine/checksum.h"
#include "engine/database.h"
#include "engine/index.h"
#include "engine/record_scan.h"

namespace kyt {
namespace {

constexpr char kMagic[8] = {'K', 'Y', 'T', 'I', 'D', 'X', '\r', '\n'};
constexpr uint32_t kFormatVersion = 1;
// Written as this machine lays it out: a machine of the other byte order
// reads another number and refuses the cache.
constexpr uint32_t kByteOrderMark = 0x01020304;
constexpr uint64_t kPage = 4096;
constexpr int kMaxBucketBits = 16;

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t byte_order;
  uint64_t device;
  uint64_t inode;
  int64_t size;
  int64_t modified_ns;
  int64_t changed_ns;
  int64_t records;         // the database's records [0, records) are indexed
  uint64_t entries;        // ordered entries, one per distinct record
  uint64_t later_entries;  // later records of the same keys
  uint32_t bucket_bits;
  uint32_t chunk_bytes;
  uint32_t filters_crc;
  uint32_t directory_crc;
  uint32_t chunk_table_crc;
  uint32_t header_crc;  // of every byte before it
};
static_assert(sizeof(Header) == 104);
static_assert(kPage >= sizeof(Header));

uint32_t HeaderCrc(const Header& header) { return CrcOfBuffer(&header, offsetof(Header, header_crc)); }

uint64_t RoundUp(uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// Where each part lies in the file: each begins on a page.
struct Layout {
  uint64_t filters_at;
  uint64_t directory_at;
  uint64_t chunk_table_at;
  uint64_t entries_at;
  uint64_t entry_bytes;
  uint64_t chunks;
  uint64_t file_size;
};

Layout LayoutOf(uint64_t entries, uint64_t later_entries, uint32_t bucket_bits) {
  Layout layout{};
  layout.filters_at = kPage;
  layout.directory_at = layout.filters_at + RoundUp(kIndexBytes);
  const uint64_t directory_bytes = ((uint64_t{1} << bucket_bits) + 1) * sizeof(uint32_t);
  layout.chunk_table_at = layout.directory_at + RoundUp(directory_bytes);
  layout.entry_bytes = (entries + later_entries) * sizeof(RecordTable::Entry);
  layout.chunks = (layout.entry_bytes + kCacheChunkBytes - 1) / kCacheChunkBytes;
  layout.entries_at = layout.chunk_table_at + RoundUp(layout.chunks * sizeof(uint32_t));
  layout.file_size = layout.entries_at + layout.entry_bytes;
  return layout;
}

void TieHeader(Header* header, const DatabaseTie& tie) {
  header->device = tie.device;
  header->inode = tie.inode;
  header->size = tie.size;
  header->modified_ns = tie.modified_ns;
  header->changed_ns = tie.changed_ns;
  header->header_crc = HeaderCrc(*header);
}

DatabaseTie TieOfHeader(const Header& header) {
  return {header.device, header.inode, header.size, header.modified_ns, header.changed_ns};
}

// The checksum of every chunk of the entry area, which is the ordered
// entries followed by the later ones: two pieces of memory, one run of bytes.
std::vector<uint32_t> ChunkCrcs(const RecordTable::Contents& contents, uint64_t chunks) {
  const std::pair<const uint8_t*, size_t> pieces[] = {
      {reinterpret_cast<const uint8_t*>(contents.entries), contents.count * sizeof(RecordTable::Entry)},
      {reinterpret_cast<const uint8_t*>(contents.later_equal->data()),
       contents.later_equal->size() * sizeof(RecordTable::Entry)}};
  std::vector<uint32_t> crcs;
  crcs.reserve(chunks);
  uint32_t crc = 0xFFFFFFFF;
  size_t in_chunk = 0;
  for (const auto& [data, size] : pieces) {
    for (size_t done = 0; done < size;) {
      const size_t step = std::min(size - done, kCacheChunkBytes - in_chunk);
      crc = CrcUpdate(crc, data + done, step);
      done += step;
      in_chunk += step;
      if (in_chunk == kCacheChunkBytes) {
        crcs.push_back(~crc);
        crc = 0xFFFFFFFF;
        in_chunk = 0;
      }
    }
  }
  if (in_chunk > 0) crcs.push_back(~crc);
  return crcs;
}

// Writes `size` bytes at `offset`, or records the first failure in *status.
void WritePart(FileHandle& file, const void* data, size_t size, uint64_t offset, Status* status) {
  if (!status->ok() || size == 0) return;
  *status = file.WriteAt(data, size, offset);
}

Status WriteParts(FileHandle& file, const DatabaseTie& tie, int64_t records, const PresenceFilters& filters,
                  const RecordTable::Contents& contents) {
  const uint64_t later = contents.later_equal->size();
  const auto bucket_bits = static_cast<uint32_t>(contents.bucket_bits);
  const Layout layout = LayoutOf(contents.count, later, bucket_bits);
  std::vector<uint8_t> filter_bytes(kIndexBytes);
  filters.SaveTo(filter_bytes.data());
  const std::vector<uint32_t>& directory = *contents.bucket_start;
  const std::vector<uint32_t> chunk_crcs = ChunkCrcs(contents, layout.chunks);

  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kFormatVersion;
  header.byte_order = kByteOrderMark;
  header.records = records;
  header.entries = contents.count;
  header.later_entries = later;
  header.bucket_bits = bucket_bits;
  header.chunk_bytes = kCacheChunkBytes;
  header.filters_crc = CrcOfBuffer(filter_bytes.data(), filter_bytes.size());
  header.directory_crc = CrcOfBuffer(directory.data(), directory.size() * sizeof(uint32_t));
  header.chunk_table_crc = CrcOfBuffer(chunk_crcs.data(), chunk_crcs.size() * sizeof(uint32_t));
  TieHeader(&header, tie);

  Status status;
  // The header last: a file cut off before it is no cache.
  WritePart(file, filter_bytes.data(), filter_bytes.size(), layout.filters_at, &status);
  WritePart(file, directory.data(), directory.size() * sizeof(uint32_t), layout.directory_at, &status);
  WritePart(file, chunk_crcs.data(), chunk_crcs.size() * sizeof(uint32_t), layout.chunk_table_at, &status);
  WritePart(file, contents.entries, contents.count * sizeof(RecordTable::Entry), layout.entries_at, &status);
  WritePart(file, contents.later_equal->data(), later * sizeof(RecordTable::Entry),
            layout.entries_at + contents.count * sizeof(RecordTable::Entry), &status);
  WritePart(file, &header, sizeof header, 0, &status);
  return status;
}

// True when the header is of this format and sound: its checksum holds and
// its counts fit together. Why not, in *refusal.
bool HeaderSound(const Header& header, std::string* refusal) {
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) {
    *refusal = "not an index cache";
  } else if (header.version != kFormatVersion || header.byte_order != kByteOrderMark) {
    *refusal = "another format";
  } else if (header.header_crc != HeaderCrc(header)) {
    *refusal = "damaged header";
  } else if (header.chunk_bytes != kCacheChunkBytes || header.bucket_bits < 1 ||
             header.bucket_bits > kMaxBucketBits || header.records < 0 || header.records > kMaxIndexRecords ||
             header.entries > static_cast<uint64_t>(header.records) ||
             header.later_entries > static_cast<uint64_t>(header.records) - header.entries) {
    *refusal = "damaged header";
  } else {
    return true;
  }
  return false;
}

// True when the header ties the cache to the database as `tie` says it
// stands, and the database holds every record the cache indexes.
bool TiedTo(const Header& header, const DatabaseTie& tie, std::string* refusal) {
  if (header.device != tie.device || header.inode != tie.inode) {
    *refusal = "another database's";
  } else if (TieOfHeader(header) != tie || header.records > tie.size / static_cast<int64_t>(kRecordSize)) {
    *refusal = "stale";
  } else {
    return true;
  }
  return false;
}

// True when the bucket directory is ordered and ends at the last entry.
bool DirectorySound(const std::vector<uint32_t>& directory, uint64_t entries) {
  if (directory.front() != 0 || directory.back() != entries) return false;
  for (size_t i = 1; i < directory.size(); ++i)
    if (directory[i] < directory[i - 1]) return false;
  return true;
}

}  // namespace

DatabaseTie TieOf(const FileStat& stat) {
  return {stat.device, stat.inode, stat.size, stat.modified_ns, stat.changed_ns};
}

Status WriteIndexCache(const std::string& path, const DatabaseTie& tie, int64_t records,
                       const PresenceFilters& filters, const RecordTable& table) {
  if (!table.settled() || !filters.allocated()) return Status::Failure(EINVAL);
  // Written without a name and named only once whole, so that a run cut
  // off while it writes (1.5 GB at 100 million records) leaves nothing
  // behind; where the file system cannot make such a file, under a
  // temporary name from the start.
  std::string temporary;
  StatusOr<FileHandle> unnamed = CreateUnnamedBeside(path);
  const bool without_name = unnamed.ok();
  StatusOr<FileHandle> file = without_name ? std::move(unnamed) : CreateTemporaryBeside(path, &temporary);
  if (!file.ok()) return file.status();
  Status written = WriteParts(*file, tie, records, filters, table.contents());
  if (written.ok()) file->Sync();
  if (written.ok() && without_name) {
    written = NameUnnamedBeside(*file, path, &temporary);
    if (!written.ok()) temporary.clear();  // the name last tried is not this file's
  }
  file->Close();
  if (written.ok()) written = ReplaceFile(temporary, path);
  if (!written.ok() && !temporary.empty()) RemoveFile(temporary).IgnoreError();
  return written;
}

Status RetieIndexCache(const std::string& path, const DatabaseTie& before, const DatabaseTie& after) {
  // Looked at before it is opened for writing: most databases have no cache.
  StatusOr<FileHandle> reader = OpenRegularForReading(path);
  if (!reader.ok()) return reader.status();
  Header header;
  const StatusOr<size_t> got = reader->ReadAt(&header, sizeof header, 0);
  if (!got.ok()) return got.status();
  std::string refusal;
  if (*got != sizeof header || !HeaderSound(header, &refusal) || !TiedTo(header, before, &refusal) ||
      after.device != before.device || after.inode != before.inode ||
      header.records > after.size / static_cast<int64_t>(kRecordSize))
    return Status::Failure(EINVAL);
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t same_device = 0;
  uint64_t same_inode = 0;
  StatusOr<FileHandle> file = OpenExistingForUpdate(path);
  if (!file.ok()) return file.status();
  // The very file whose header was read, not one put in its place since.
  if (!reader->Identity(&device, &inode) || !file->Identity(&same_device, &same_inode) || device != same_device ||
      inode != same_inode)
    return Status::Failure(EINVAL);
  TieHeader(&header, after);
  return file->WriteAt(&header, sizeof header, 0);
}

CachedIndex::~CachedIndex() = default;

// Reads `size` bytes at `offset` of `file`, all of them or false.
static bool ReadWhole(FileHandle& file, void* data, size_t size, uint64_t offset) {
  const StatusOr<size_t> got = file.ReadAt(data, size, offset);
  return got.ok() && *got == size;
}

std::unique_ptr<CachedIndex> CachedIndex::Open(const std::string& path, FileHandle database,
                                               const DatabaseTie& tie, PresenceFilters* filters,
                                               std::string* refusal) {
  StatusOr<FileHandle> file = OpenRegularForReading(path);
  if (!file.ok()) {
    *refusal = "missing";
    return nullptr;
  }
  auto index = std::unique_ptr<CachedIndex>(new CachedIndex());
  const int64_t file_size = file->Identity(&index->device_, &index->inode_) ? file->Size() : -1;
  Header header;
  if (file_size < static_cast<int64_t>(sizeof header) || !ReadWhole(*file, &header, sizeof header, 0)) {
    *refusal = "truncated";
    return nullptr;
  }
  if (!HeaderSound(header, refusal) || !TiedTo(header, tie, refusal)) return nullptr;
  const Layout layout = LayoutOf(header.entries, header.later_entries, header.bucket_bits);
  if (static_cast<uint64_t>(file_size) != layout.file_size) {
    *refusal = "truncated";
    return nullptr;
  }
  std::vector<uint8_t> filter_bytes(kIndexBytes);
  if (!ReadWhole(*file, filter_bytes.data(), filter_bytes.size(), layout.filters_at) ||
      CrcOfBuffer(filter_bytes.data(), filter_bytes.size()) != header.filters_crc) {
    *refusal = "damaged filters";
    return nullptr;
  }
  const size_t directory_entries = (size_t{1} << header.bucket_bits) + 1;
  index->bucket_start_.resize(directory_entries);
  if (!ReadWhole(*file, index->bucket_start_.data(), directory_entries * sizeof(uint32_t), layout.directory_at) ||
      CrcOfBuffer(index->bucket_start_.data(), directory_entries * sizeof(uint32_t)) != header.directory_crc ||
      !DirectorySound(index->bucket_start_, header.entries)) {
    *refusal = "damaged directory";
    return nullptr;
  }
  index->chunk_crcs_.resize(layout.chunks);
  if (!ReadWhole(*file, index->chunk_crcs_.data(), layout.chunks * sizeof(uint32_t), layout.chunk_table_at) ||
      CrcOfBuffer(index->chunk_crcs_.data(), layout.chunks * sizeof(uint32_t)) != header.chunk_table_crc) {
    *refusal = "damaged chunk table";
    return nullptr;
  }
  if (!filters->RestoreFrom(filter_bytes.data())) {
    *refusal = "no memory";
    return nullptr;
  }
  index->bucket_bits_ = static_cast<int>(header.bucket_bits);
  index->records_ = header.records;
  index->ordered_ = header.entries;
  index->later_ = header.later_entries;
  index->entries_at_ = layout.entries_at;
  index->path_ = path;
  index->cache_ = std::move(file).value();
  index->database_ = std::move(database);
  return index;
}

void CachedIndex::Distrust() const {
  if (!trusted_.exchange(false)) return;
  // Through a handle on the very file that was read: one that another
  // run has put in its place since is not touched. A mark that cannot be
  // written leaves the next run to find the damage again.
  StatusOr<FileHandle> file = OpenExistingForUpdate(path_);
  uint64_t device = 0;
  uint64_t inode = 0;
  if (!file.ok() || !file->Identity(&device, &inode) || device != device_ || inode != inode_) return;
  const char no_magic[sizeof kMagic] = {};
  file->WriteAt(no_magic, sizeof no_magic, 0).IgnoreError();
}

bool CachedIndex::ReadEntries(uint64_t first, uint64_t end, std::vector<Entry>* entries) const {
  entries->clear();
  if (first >= end) return true;
  const uint64_t area_bytes = (ordered_ + later_) * sizeof(Entry);
  const uint64_t first_chunk = first * sizeof(Entry) / kCacheChunkBytes;
  const uint64_t end_chunk = (end * sizeof(Entry) - 1) / kCacheChunkBytes + 1;
  const uint64_t from = first_chunk * kCacheChunkBytes;
  const uint64_t to = std::min(end_chunk * kCacheChunkBytes, area_bytes);
  std::vector<uint8_t> bytes(static_cast<size_t>(to - from));
  if (!ReadWhole(cache_, bytes.data(), bytes.size(), entries_at_ + from)) return false;
  for (uint64_t chunk = first_chunk; chunk < end_chunk; ++chunk) {
    const uint64_t at = chunk * kCacheChunkBytes - from;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kCacheChunkBytes, bytes.size() - at));
    if (CrcOfBuffer(bytes.data() + at, size) != chunk_crcs_[chunk]) return false;
  }
  entries->resize(static_cast<size_t>(end - first));
  std::memcpy(entries->data(), bytes.data() + (first * sizeof(Entry) - from), entries->size() * sizeof(Entry));
  return true;
}

bool CachedIndex::Confirmed(int32_t position, const ChecksumRecord& record) const {
  if (position < 0 || position >= records_) return false;
  uint8_t stored[kRecordSize];
  const StatusOr<size_t> got = database_.ReadAt(stored, kRecordSize, static_cast<uint64_t>(position) * kRecordSize);
  return got.ok() && *got == kRecordSize && DecodeRecord(stored) == record;
}

std::vector<int32_t> CachedIndex::Scan(const ChecksumRecord& record, bool first_only) const {
  return ScanRecords(database_, record, 0, records_, first_only);
}

int32_t CachedIndex::Find(const ChecksumRecord& record) const {
  if (trusted()) {
    const uint32_t bucket = RecordTable::BucketOf(record.crc, bucket_bits_);
    std::vector<Entry> entries;
    if (ReadEntries(bucket_start_[bucket], bucket_start_[bucket + 1], &entries)) {
      const Entry* found = RecordTable::FindEarliest(entries.data(), entries.data() + entries.size(), record);
      if (found == nullptr) return 0;
      if (Confirmed(found->position, record)) return found->position + 1;
    }
    Distrust();
  }
  const std::vector<int32_t> found = Scan(record, /*first_only=*/true);
  return found.empty() ? 0 : found.front();
}

std::vector<int32_t> CachedIndex::FindLater(const ChecksumRecord& record) const {
  if (trusted()) {
    // The later entries are few, and asked for only when a key's first
    // record holds another content: they are read whole.
    std::vector<Entry> entries;
    if (ReadEntries(ordered_, ordered_ + later_, &entries)) {
      std::vector<int32_t> later;
      RecordTable::CollectEqual(entries.data(), entries.data() + entries.size(), record, &later);
      bool confirmed = true;
      for (const int32_t n : later) confirmed = confirmed && Confirmed(n - 1, record);
      if (confirmed) return later;
    }
    Distrust();
  }
  std::vector<int32_t> all = Scan(record, /*first_only=*/false);
  if (!all.empty()) all.erase(all.begin());
  return all;
}

}  // namespace kyt
