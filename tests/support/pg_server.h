// Test support: a throwaway PostgreSQL cluster on this machine only (a Unix
// socket in its own temporary directory and a free loopback port), stopped
// and removed when it goes, also when the test process dies.
#pragma once

#include <string>
#include <vector>

namespace kyt::testing {

class ThrowawayServer {
 public:
  // The superuser's name and its password (asked for on the TCP port only;
  // the socket trusts the user).
  static constexpr const char* kUser = "kyt";
  static constexpr const char* kPassword = "Sesame-4711-pw";

  // initdb and pg_ctl start into a fresh temporary directory. Run as root
  // (as CI is), the cluster belongs to "nobody". Throws std::runtime_error,
  // with the server's log, when it cannot start.
  ThrowawayServer();
  // Stops the server at once and removes its directory.
  ~ThrowawayServer();
  ThrowawayServer(const ThrowawayServer&) = delete;
  ThrowawayServer& operator=(const ThrowawayServer&) = delete;

  // A URI over the Unix socket (no password) for `database`.
  std::string SocketUri(const std::string& database) const;
  // A URI over TCP to 127.0.0.1 with `password` in it.
  std::string PasswordUri(const std::string& database, const std::string& password) const;
  // A fresh, empty database; returns its name.
  std::string NewDatabase();

  // Runs one statement in `database` and returns its rows, every value as
  // its bytes (cast columns to text or bytea). Throws on failure.
  std::vector<std::vector<std::string>> Query(const std::string& database, const std::string& sql) const;

  // Stops the server at once (the data stay until the object goes).
  void Stop();
  // Freezes the server (its postmaster and every process it started, by
  // process id) without closing a socket, or lets it go on.
  void Freeze(bool frozen);

  const std::string& directory() const { return directory_; }
  int port() const { return port_; }

 private:
  std::string RunAsOwner(const std::string& command) const;
  std::string bin_;
  std::string directory_;
  int port_ = 0;
  int databases_ = 0;
  bool running_ = false;
};

// The server the tests of one process share, started on first use and
// stopped when the process ends.
ThrowawayServer& SharedServer();

}  // namespace kyt::testing
