// A connection to a PostgreSQL server through libpq, the server's standard
// client library: statements with parameters (never text pasted into SQL),
// COPY in and out, results in binary form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

struct pg_conn;
struct pg_result;

namespace kyt {

// One parameter of a statement: its bytes, sent as text (numbers) or as
// binary (bytea, byte for byte).
struct PgParam {
  std::string value;
  bool binary = false;
};
PgParam PgText(std::string value);
PgParam PgBytes(std::string_view bytes);

// The outcome of one statement. Values come in binary form: integers in
// network order (Int32, Int64 decode them), bytea as its bytes.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result);
  // A statement that got no result: `error` says why.
  static PgResult Failed(std::string error);
  bool ok() const { return ok_; }
  // libpq's status of the result (ExecStatusType).
  int status() const;
  int rows() const;
  int columns() const;
  std::string_view Bytes(int row, int column) const;
  int32_t Int32(int row, int column) const;
  int64_t Int64(int row, int column) const;
  // The server's error text, "" when ok().
  std::string error() const;
  // The SQLSTATE of a failure ("40P01" a deadlock), "" when there is none.
  std::string state() const;

 private:
  std::shared_ptr<pg_result> result_;
  bool ok_ = false;
  std::string failure_;
};

class PgConnection {
 public:
  PgConnection() = default;
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects with a connection URI or string, taken as libpq takes it (its
  // environment variables and password file included). Unless the
  // connection string says otherwise, connecting gives up after
  // `connect_timeout_seconds` and a TCP connection sends keepalives and
  // drops a peer that stops answering, so that a server gone never hangs
  // the run. A failure's text is libpq's reason.
  Status Connect(const std::string& connection, int connect_timeout_seconds);
  bool IsOpen() const;

  // Runs one statement; parameters are $1, $2, ... in `sql`.
  PgResult Exec(const std::string& sql, const std::vector<PgParam>& params = {});
  // Runs COPY ... FROM STDIN with `data` as its whole input. A failure's
  // text is the server's reason for refusing it.
  Status CopyIn(const std::string& sql, std::string_view data);
  // Runs COPY ... TO STDOUT and hands each piece of its output to `take`.
  Status CopyOut(const std::string& sql, const std::function<void(std::string_view)>& take);

  // The connection's last error text.
  std::string error() const;

  // A statement or a piece of COPY output the server does not answer within
  // `seconds` (0: no limit, the default) fails, and the connection is
  // dropped: a server that stopped without closing its socket never holds
  // the caller longer.
  void SetReplyDeadline(double seconds);

 private:
  Status StartCopy(const std::string& sql, int ready);
  // Waits for the reply within the deadline; false when it did not come.
  bool AwaitReply();
  // Waits until more input has come (a piece of COPY output), within the
  // deadline; false when none came.
  bool AwaitInput();
  // The statement's last result (or its COPY state), within the deadline.
  PgResult LastResult();
  // Drops the connection and says why.
  std::string NoAnswer();
  void Drop();

  pg_conn* connection_ = nullptr;
  double reply_seconds_ = 0;
};

// The binary COPY format: a header, rows of fields, a trailer.
class PgCopyWriter {
 public:
  PgCopyWriter();
  void BeginRow(int16_t fields);
  void Int32(int32_t value);
  void Int64(int64_t value);
  void Bytes(std::string_view bytes);
  // A null field.
  void Null();
  // The whole input, trailer included.
  std::string Finish();

 private:
  void Raw(uint64_t value, int bytes);
  std::string data_;
};

// Reads the binary COPY format piece by piece, as CopyOut hands it over.
// `row` gets each row's fields (a null field as an empty view with
// null set in `nulls`).
class PgCopyReader {
 public:
  using RowSink = std::function<void(const std::vector<std::string_view>& fields)>;
  explicit PgCopyReader(RowSink row) : row_(std::move(row)) {}
  // False when the input is not the binary COPY format.
  bool Take(std::string_view piece);
  bool finished() const { return finished_; }

 private:
  bool Parse();
  RowSink row_;
  std::string buffer_;
  size_t offset_ = 0;
  bool header_read_ = false;
  bool finished_ = false;
  bool bad_ = false;
  std::vector<std::string_view> fields_;
};

// Integers in the network order of binary results.
int32_t PgInt32(std::string_view bytes);
int64_t PgInt64(std::string_view bytes);

}  // namespace kyt
