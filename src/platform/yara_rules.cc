/*
 * Loads YARA rules, from source or compiled, and runs scanners over them, feeding libyara through
 * C callbacks. Loading tells the two forms apart by the first bytes, starts the library and works
 * out the size limit; the rules' destructor shuts the library down again. A block scan wraps the
 * caller's source in an iterator whose state lives on the stack for that one call, while a
 * callback gathers the names of matching rules.
 */
#include "platform/yara_rules.h"

#include <yara.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/file.h"

namespace kyt {
namespace {

// The first bytes of a rules file that yarac wrote.
constexpr char kCompiledMagic[] = "YARA";

struct CompileErrors {
  std::string path;
  std::string first;  // the first error, "" when there is none
};

void OnCompileMessage(int error_level, const char* file_name, int line_number, const YR_RULE*,
                      const char* message, void* user_data) {
  auto* errors = static_cast<CompileErrors*>(user_data);
  // Warnings are dropped, and so are errors after the first, so `first` keeps the earliest one.
  if (error_level != YARA_ERROR_LEVEL_ERROR || !errors->first.empty()) return;
  errors->first = std::string(file_name != nullptr ? file_name : errors->path.c_str()) + ", line " +
                  std::to_string(line_number) + ": " + message;
}

// Reads a compiled rules file from an open descriptor.
struct DescriptorStream {
  FileHandle* file;
  bool failed = false;
};

// Answers as fread does, in whole items and not in bytes: with size 4 and count 10, 22 bytes read
// give 5.
size_t ReadStream(void* buffer, size_t size, size_t count, void* user_data) {
  auto* stream = static_cast<DescriptorStream*>(user_data);
  if (size == 0 || count == 0) return 0;
  StatusOr<size_t> got = stream->file->ReadFull(buffer, size * count);
  if (!got.ok()) {
    stream->failed = true;
    return 0;
  }
  return *got / size;
}

StatusOr<YR_RULES*> LoadCompiled(FileHandle& file, const std::string& path) {
  DescriptorStream context{&file};
  YR_STREAM stream{};
  stream.user_data = &context;
  stream.read = ReadStream;
  YR_RULES* rules = nullptr;
  int result = yr_rules_load_stream(&stream, &rules);
  if (result == ERROR_SUCCESS) return rules;
  return Status::Told(path + ": not a rules file this YARA can load (error " + std::to_string(result) + ")");
}

StatusOr<YR_RULES*> Compile(FileHandle& file, const std::string& path) {
  YR_COMPILER* compiler = nullptr;
  if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return Status::Told(path + ": out of memory");
  CompileErrors errors{path, ""};
  yr_compiler_set_callback(compiler, OnCompileMessage, &errors);
  YR_RULES* rules = nullptr;
  // yr_compiler_add_fd returns the number of errors, not an error code. After an error
  // yr_compiler_get_rules must not be called, which the short circuit ensures.
  if (yr_compiler_add_fd(compiler, file.fd(), nullptr, path.c_str()) != 0 ||
      yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS) {
    yr_compiler_destroy(compiler);
    return Status::Told(errors.first.empty() ? path + ": can not compile" : errors.first);
  }
  // The rules stand on their own, so the compiler can go before they are used.
  yr_compiler_destroy(compiler);
  return rules;
}

// What one scan keeps between callbacks. The one block header is refilled for each block, so a new
// block overwrites the one before.
struct IteratorState {
  BlockSource* source;
  YR_MEMORY_BLOCK block{};
  const uint8_t* data = nullptr;
};

const uint8_t* FetchBlockData(YR_MEMORY_BLOCK* block) {
  return static_cast<IteratorState*>(block->context)->data;
}

YR_MEMORY_BLOCK* ToYaraBlock(IteratorState* state, const ByteBlock& block) {
  // Null ends YARA's walk over the blocks; with last_error at ERROR_SUCCESS it counts as a normal
  // end, not a failure.
  if (block.size == 0) return nullptr;
  state->data = block.data;
  state->block.size = block.size;
  state->block.base = block.offset;
  state->block.context = state;
  state->block.fetch_data = FetchBlockData;
  return &state->block;
}

// YARA can call this again within a scan, as when a condition reads bytes with uint32(0), so the
// source's First must be able to start over.
YR_MEMORY_BLOCK* FirstBlock(YR_MEMORY_BLOCK_ITERATOR* iterator) {
  auto* state = static_cast<IteratorState*>(iterator->context);
  iterator->last_error = ERROR_SUCCESS;
  return ToYaraBlock(state, state->source->First());
}

YR_MEMORY_BLOCK* NextBlock(YR_MEMORY_BLOCK_ITERATOR* iterator) {
  auto* state = static_cast<IteratorState*>(iterator->context);
  iterator->last_error = ERROR_SUCCESS;
  return ToYaraBlock(state, state->source->Next());
}

uint64_t SourceFileSize(YR_MEMORY_BLOCK_ITERATOR* iterator) {
  return static_cast<IteratorState*>(iterator->context)->source->FileSize();
}

int OnScanMessage(YR_SCAN_CONTEXT*, int message, void* message_data, void* user_data) {
  // YARA sends other messages too, such as the end of the scan. `message_data` is a rule only for
  // rule messages, so the cast must stay behind this check.
  if (message == CALLBACK_MSG_RULE_MATCHING) {
    auto* matches = static_cast<std::vector<std::string>*>(user_data);
    matches->emplace_back(static_cast<YR_RULE*>(message_data)->identifier);
  }
  return CALLBACK_CONTINUE;
}

// The largest kSizeLimitMeta of the rules that can be reported; no limit
// when one of them lacks it or gives no positive integer.
uint64_t SizeLimitOf(YR_RULES* rules) {
  // Limits of 1000 and 5000 give 5000; one more public rule without the meta value turns that into
  // kNoSizeLimit. When no rule is public the result is 0.
  uint64_t limit = 0;
  const YR_RULE* rule = nullptr;
  yr_rules_foreach(rules, rule) {
    if (RULE_IS_PRIVATE(rule)) continue;
    // -1 stands for a missing limit, so a negative meta value counts as missing too. If a rule
    // gives the value twice, the last one holds.
    int64_t rule_limit = -1;
    const YR_META* meta = nullptr;
    yr_rule_metas_foreach(rule, meta) {
      if (meta->type == META_TYPE_INTEGER && std::strcmp(meta->identifier, ScanRules::kSizeLimitMeta) == 0)
        rule_limit = meta->integer;
    }
    if (rule_limit < 0) return ScanRules::kNoSizeLimit;
    limit = std::max(limit, static_cast<uint64_t>(rule_limit));
  }
  return limit;
}

}  // namespace

StatusOr<std::unique_ptr<ScanRules>> ScanRules::Load(const std::string& path) {
  StatusOr<FileHandle> file = OpenDatabaseFileForReading(path);
  if (!file.ok()) return Status::Failure(file.code(), path + ": can not open (code " + std::to_string(file.code()) + ")");
  char magic[sizeof kCompiledMagic - 1] = {};
  // A file too short (or unreadable) for the mark is taken as source; its
  // compilation says what is wrong with it.
  const StatusOr<size_t> magic_read = file->ReadAt(magic, sizeof magic, 0);
  const bool compiled = magic_read.ok() && *magic_read == sizeof magic &&
                        std::memcmp(magic, kCompiledMagic, sizeof magic) == 0;
  // YARA counts these calls, so each success needs its own yr_finalize: the failure branch below
  // makes it, or else the destructor of the ScanRules.
  if (yr_initialize() != ERROR_SUCCESS) return Status::Told(path + ": the YARA library does not start");
  StatusOr<YR_RULES*> rules = compiled ? LoadCompiled(*file, path) : Compile(*file, path);
  if (!rules.ok()) {
    yr_finalize();
    return rules.status();
  }
  return std::unique_ptr<ScanRules>(new ScanRules(*rules, SizeLimitOf(*rules)));
}

ScanRules::~ScanRules() {
  // The rules must go while the library is still initialised.
  yr_rules_destroy(rules_);
  yr_finalize();
}

int ScanRules::RuleCount() const {
  int count = 0;
  const YR_RULE* rule = nullptr;
  yr_rules_foreach(rules_, rule) { ++count; }
  return count;
}

RuleScanner::RuleScanner(const ScanRules& rules) {
  if (yr_scanner_create(rules.rules(), &scanner_) != ERROR_SUCCESS) scanner_ = nullptr;
  if (scanner_ == nullptr) return;
  // Only the program's own buffers are scanned: no signal handlers needed
  // for mapped files that shrink.
  yr_scanner_set_flags(scanner_, SCAN_FLAGS_REPORT_RULES_MATCHING | SCAN_FLAGS_NO_TRYCATCH);
}

RuleScanner::~RuleScanner() {
  if (scanner_ != nullptr) yr_scanner_destroy(scanner_);
}

// A scanner that could not be made fails every scan as out of memory,
// the one reason YARA has for not making one.
static Status NoScanner() { return Status::Failure(ERROR_INSUFFICIENT_MEMORY); }

StatusOr<std::vector<std::string>> RuleScanner::Scan(BlockSource& source) {
  if (scanner_ == nullptr) return NoScanner();
  std::vector<std::string> matches;
  IteratorState state{&source};
  YR_MEMORY_BLOCK_ITERATOR iterator{};
  iterator.context = &state;
  iterator.first = FirstBlock;
  iterator.next = NextBlock;
  iterator.file_size = SourceFileSize;
  // The names go into this call's own vector, so the callback is set anew for each scan; the
  // pointer from an earlier scan refers to a vector that is gone.
  yr_scanner_set_callback(scanner_, OnScanMessage, &matches);
  const int result = yr_scanner_scan_mem_blocks(scanner_, &iterator);
  // Names gathered before the failure are dropped with `matches`.
  if (result != ERROR_SUCCESS) return Status::Failure(result);
  return matches;
}

StatusOr<std::vector<std::string>> RuleScanner::ScanMemory(const uint8_t* data, size_t size) {
  if (scanner_ == nullptr) return NoScanner();
  std::vector<std::string> matches;
  yr_scanner_set_callback(scanner_, OnScanMessage, &matches);
  const int result = yr_scanner_scan_mem(scanner_, data, size);
  if (result != ERROR_SUCCESS) return Status::Failure(result);
  return matches;
}

}  // namespace kyt
