/*
 * Talks to a PostgreSQL server through libpq and converts the binary COPY format both ways. A
 * statement is sent without waiting for its answer; the replies are then collected under an
 * optional deadline, and a server that stays silent too long costs the connection, which must be
 * made anew with Connect. Query results come in binary, so integers are decoded from big-endian
 * bytes. PgCopyWriter builds a stream that CopyIn can send, and PgCopyReader takes such a stream
 * in pieces of whatever size and hands out whole rows.
 */
#include "platform/pg_client.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace kyt {
namespace {

constexpr char kCopySignature[] = "PGCOPY\n\377\r\n";  // and a 0 byte: 11 bytes
constexpr size_t kCopySignatureSize = 11;

uint64_t ReadBigEndian(const char* bytes, int count) {
  uint64_t value = 0;
  // The bytes 00 00 01 02 give 258. The cast to unsigned keeps a byte of 0x80 or more from
  // spreading its sign over the higher bits.
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

}  // namespace

int32_t PgInt32(std::string_view bytes) {
  // A value of another width gives 0, and so does an SQL NULL, whose length is 0; the caller
  // cannot tell either from a stored 0.
  return bytes.size() == 4 ? static_cast<int32_t>(static_cast<uint32_t>(ReadBigEndian(bytes.data(), 4))) : 0;
}

int64_t PgInt64(std::string_view bytes) {
  return bytes.size() == 8 ? static_cast<int64_t>(ReadBigEndian(bytes.data(), 8)) : 0;
}

PgParam PgText(std::string value) { return {std::move(value), false}; }
PgParam PgBytes(std::string_view bytes) { return {std::string(bytes), true}; }

PgResult PgResult::Failed(std::string error) {
  PgResult result;
  result.failure_ = std::move(error);
  return result;
}

PgResult::PgResult(pg_result* result) : result_(result, PQclear) {
  const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  // The COPY states do not count as ok, which is why StartCopy compares status() with the state it
  // expects.
  ok_ = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int PgResult::status() const {
  return result_ != nullptr ? static_cast<int>(PQresultStatus(result_.get())) : PGRES_FATAL_ERROR;
}

int PgResult::rows() const { return ok_ ? PQntuples(result_.get()) : 0; }
int PgResult::columns() const { return ok_ ? PQnfields(result_.get()) : 0; }

std::string_view PgResult::Bytes(int row, int column) const {
  if (!ok_ || row >= rows() || column >= PQnfields(result_.get())) return {};
  // The view points into the libpq result and must not outlive it.
  return {PQgetvalue(result_.get(), row, column),
          static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}

int32_t PgResult::Int32(int row, int column) const { return PgInt32(Bytes(row, column)); }
int64_t PgResult::Int64(int row, int column) const { return PgInt64(Bytes(row, column)); }

std::string PgResult::error() const {
  if (ok_) return "";
  if (result_ == nullptr) return failure_.empty() ? "no result" : failure_;
  std::string text = PQresultErrorMessage(result_.get());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string PgResult::state() const {
  if (result_ == nullptr) return "";
  const char* state = PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE);
  return state != nullptr ? state : "";
}

PgConnection::~PgConnection() {
  if (connection_ != nullptr) PQfinish(connection_);
}

Status PgConnection::Connect(const std::string& connection, int connect_timeout_seconds) {
  if (connection_ != nullptr) PQfinish(connection_);
  const std::string timeout = std::to_string(connect_timeout_seconds);
  // The defaults come first: what the connection string names overrides them.
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "1", "10", "5", "3", "30000", connection.c_str(), nullptr};
  connection_ = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  // A failed connection object is kept, because libpq holds the reason for the failure in it and
  // error() reads it there.
  if (connection_ != nullptr && PQstatus(connection_) == CONNECTION_OK) return Status();
  return Status::Told(error());
}

bool PgConnection::IsOpen() const { return connection_ != nullptr && PQstatus(connection_) == CONNECTION_OK; }

std::string PgConnection::error() const {
  if (connection_ == nullptr) return "out of memory";
  std::string text = PQerrorMessage(connection_);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // libpq puts one reason a line; the message shows them on one.
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// The arrays only borrow the bytes in `params`. libpq ignores the length of a text parameter and
// reads up to its terminating 0, so a text value ends at its first 0 byte; binary ones go by
// length. Results are asked for in binary, as PgInt32 and PgInt64 need them.
PgResult PgConnection::Exec(const std::string& sql, const std::vector<PgParam>& params) {
  if (connection_ == nullptr) return PgResult();
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const PgParam& param : params) {
    values.push_back(param.value.data());
    lengths.push_back(static_cast<int>(param.value.size()));
    formats.push_back(param.binary ? 1 : 0);
  }
  if (PQsendQueryParams(connection_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                        lengths.data(), formats.data(), /*resultFormat=*/1) != 1)
    return PgResult::Failed(error());
  return LastResult();
}

void PgConnection::SetReplyDeadline(double seconds) { reply_seconds_ = seconds; }

void PgConnection::Drop() {
  // The pointer is cleared so that later calls see that there is no connection and the destructor
  // does not finish it twice.
  PQfinish(connection_);
  connection_ = nullptr;
}

bool PgConnection::AwaitReply() {
  if (reply_seconds_ <= 0) return true;  // PQgetResult waits as long as it takes
  const double deadline = MonotonicSeconds() + reply_seconds_;
  for (;;) {
    // A failed read also counts as a reply: PQgetResult then returns at once with the error.
    if (PQconsumeInput(connection_) != 1 || PQisBusy(connection_) == 0) return true;
    const double left = deadline - MonotonicSeconds();
    if (left <= 0) return false;
    // The wait is rounded up by up to 1 ms: with 0.4 ms left, a plain cast would give 0 and the
    // loop would spin. An interrupted poll needs no care, since the time left is worked out afresh
    // on each round.
    pollfd socket{PQsocket(connection_), POLLIN, 0};
    ::poll(&socket, 1, static_cast<int>(left * 1000) + 1);
  }
}

std::string PgConnection::NoAnswer() {
  const std::string text =
      "no answer from the server within " + std::to_string(static_cast<int>(reply_seconds_)) + " s";
  Drop();  // a connection in the middle of a statement is of no further use
  return text;
}

// The limit applies to each silence and not to the whole transfer: with 5 s set, a copy may run
// for minutes as long as data keep coming. -1 waits without end.
bool PgConnection::AwaitInput() {
  pollfd socket{PQsocket(connection_), POLLIN, 0};
  const int wait_ms = reply_seconds_ > 0 ? static_cast<int>(reply_seconds_ * 1000) : -1;
  int ready;
  while ((ready = ::poll(&socket, 1, wait_ms)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return false;
  PQconsumeInput(connection_);
  return true;
}

// Reads until libpq gives null, which it requires before the next command can be sent. Of several
// results the last one counts.
PgResult PgConnection::LastResult() {
  PgResult last = PgResult::Failed("no result");
  for (;;) {
    if (!AwaitReply()) return PgResult::Failed(NoAnswer());
    pg_result* next = PQgetResult(connection_);
    if (next == nullptr) break;
    const ExecStatusType status = PQresultStatus(next);
    last = PgResult(next);
    // A COPY waits for its data: its result is the last until the data are through.
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT) break;
  }
  return last;
}

// Reads the results that follow a COPY; done when none of them failed,
// otherwise the last failure's reason.
static Status FinishCopy(pg_conn* connection) {
  Status status;
  while (pg_result* result = PQgetResult(connection)) {
    PgResult owned(result);
    if (!owned.ok()) status = Status::Told(owned.error());
  }
  return status;
}

Status PgConnection::StartCopy(const std::string& sql, int ready) {
  if (connection_ == nullptr) return Status::Told("");
  if (PQsendQuery(connection_, sql.c_str()) != 1) return Status::Told(error());
  PgResult start = LastResult();
  // A statement that succeeds but is no COPY, such as a SELECT, ends here with a different state.
  if (start.status() == ready) return Status();
  return Status::Told(start.ok() ? "not a COPY statement" : start.error());
}

Status PgConnection::CopyIn(const std::string& sql, std::string_view data) {
  if (Status started = StartCopy(sql, PGRES_COPY_IN); !started.ok()) return started;
  constexpr size_t kPiece = 1 << 20;
  bool sent = true;
  // Pieces keep each size within the int that libpq takes: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
  for (size_t at = 0; sent && at < data.size(); at += kPiece) {
    const size_t size = std::min(kPiece, data.size() - at);
    sent = PQputCopyData(connection_, data.data() + at, static_cast<int>(size)) == 1;
  }
  // Ending with a message makes the server fail the COPY, so a partly sent stream is not stored as
  // if it were whole.
  if (PQputCopyEnd(connection_, sent ? nullptr : "not sent whole") != 1) sent = false;
  if (!AwaitReply()) return Status::Told(NoAnswer());
  Status finished = FinishCopy(connection_);
  // Covers a failed send that no result reported.
  if (!sent && finished.ok()) return Status::Told(error());
  return finished;
}

Status PgConnection::CopyOut(const std::string& sql, const std::function<void(std::string_view)>& take) {
  if (Status started = StartCopy(sql, PGRES_COPY_OUT); !started.ok()) return started;
  for (;;) {
    char* piece = nullptr;
    // Asynchronous mode returns 0 where it would otherwise block, which leaves the waiting to
    // AwaitInput and its deadline.
    int size = PQgetCopyData(connection_, &piece, /*async=*/1);
    if (size == 0) {  // nothing yet: wait for more, within the deadline
      if (!AwaitInput()) return Status::Told(NoAnswer());
      continue;
    }
    if (size < 0) break;  // -1: the end; -2: a failure, told by the result below
    // The piece is freed right after the call, so `take` must copy what it wants to keep.
    take(std::string_view(piece, static_cast<size_t>(size)));
    PQfreemem(piece);
  }
  return FinishCopy(connection_);
}

PgCopyWriter::PgCopyWriter() {
  data_.assign(kCopySignature, kCopySignatureSize);
  Raw(0, 4);  // flags
  Raw(0, 4);  // header extension length
}

void PgCopyWriter::Raw(uint64_t value, int bytes) {
  // Writes the highest byte first: Raw(258, 4) appends 00 00 01 02.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) data_.push_back(static_cast<char>(value >> shift));
}

// Exactly `fields` values must follow, as nothing here checks the count. BeginRow(1) and Int32(7)
// write 00 01, 00 00 00 04, 00 00 00 07.
void PgCopyWriter::BeginRow(int16_t fields) { Raw(static_cast<uint16_t>(fields), 2); }

void PgCopyWriter::Int32(int32_t value) {
  Raw(4, 4);
  Raw(static_cast<uint32_t>(value), 4);
}

void PgCopyWriter::Int64(int64_t value) {
  Raw(8, 4);
  Raw(static_cast<uint64_t>(value), 8);
}

void PgCopyWriter::Bytes(std::string_view bytes) {
  Raw(bytes.size(), 4);
  data_.append(bytes);
}

void PgCopyWriter::Null() { Raw(0xFFFFFFFF, 4); }  // a length of -1

std::string PgCopyWriter::Finish() {
  Raw(0xFFFF, 2);  // the trailer: a field count of -1
  // Moves the buffer out, header included, so a writer serves for one stream.
  return std::move(data_);
}

bool PgCopyReader::Take(std::string_view piece) {
  // A malformed stream stays refused, since the place where the next row begins is lost.
  if (bad_) return false;
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.append(piece);
  if (!Parse()) bad_ = true;
  // Consumed bytes are cut off only once they exceed 1 MiB, which saves moving the remainder after
  // every piece.
  if (offset_ > (1u << 20)) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return !bad_;
}

// False means malformed input; a header or row that is merely incomplete gives true and waits for
// more.
bool PgCopyReader::Parse() {
  const char* data = buffer_.data();
  const size_t size = buffer_.size();
  if (!header_read_) {
    // The fixed header is 19 bytes: signature, 4 of flags, 4 of extension length. The flags are
    // not looked at, and the extension is skipped.
    if (size - offset_ < kCopySignatureSize + 8) return true;
    if (std::memcmp(data + offset_, kCopySignature, kCopySignatureSize) != 0) return false;
    const uint64_t extension = ReadBigEndian(data + offset_ + kCopySignatureSize + 4, 4);
    if (size - offset_ < kCopySignatureSize + 8 + extension) return true;
    offset_ += kCopySignatureSize + 8 + extension;
    header_read_ = true;
  }
  while (!finished_ && size - offset_ >= 2) {
    const auto count = static_cast<int16_t>(ReadBigEndian(data + offset_, 2));
    if (count == -1) {
      finished_ = true;
      offset_ += 2;
      break;
    }
    if (count < 0) return false;
    size_t at = offset_ + 2;
    fields_.clear();
    bool complete = true;
    for (int16_t field = 0; field < count; ++field) {
      if (size - at < 4) {
        complete = false;
        break;
      }
      const auto length = static_cast<int32_t>(ReadBigEndian(data + at, 4));
      at += 4;
      // A negative length marks a NULL, and no bytes follow it.
      if (length < 0) {
        fields_.emplace_back();
        continue;
      }
      if (size - at < static_cast<size_t>(length)) {
        complete = false;
        break;
      }
      fields_.emplace_back(data + at, static_cast<size_t>(length));
      at += static_cast<size_t>(length);
    }
    if (!complete) break;
    row_(fields_);
    // Moves on only after a whole row. If 8 bytes of a 10-byte row are in, offset_ stays at its
    // field count and the next Take parses the row again from there.
    offset_ = at;
  }
  return true;
}

}  // namespace kyt
