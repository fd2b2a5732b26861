/*
 * Runs a private PostgreSQL cluster for tests by shelling out to initdb and pg_ctl. The
 * constructor picks the binaries, makes a temporary directory, initialises a cluster there, starts
 * it on a probed port and leaves a background shell behind that cleans up once the test process is
 * gone. The directory and port it settles on feed both URI builders, and Query opens a connection
 * of its own over the socket for each call. Stopping and freezing act from outside, through pg_ctl
 * and signals, and the destructor thaws the server before it stops it.
 */
#include "support/pg_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/pg_client.h"

namespace kyt::testing {
namespace {

namespace fs = std::filesystem;

// The directory of initdb and pg_ctl: Debian keeps one per major version;
// the newest installed one is taken.
std::string ServerBinaries() {
  std::string newest;
  int newest_version = -1;
  std::error_code error;
  // With an error code given, a missing directory yields an empty loop instead of an exception,
  // and the throw below reports it.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string version = entry.path().filename().string();
    if (!fs::exists(entry.path() / "bin/initdb", error) || version.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // Versions compare as numbers: as text, "9" would beat "15".
    if (std::stoi(version) > newest_version) {
      newest_version = std::stoi(version);
      newest = (entry.path() / "bin").string() + "/";
    }
  }
  if (newest.empty()) throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql (package postgresql)");
  return newest;
}

// Binds to port 0, which lets the kernel choose a free port, and reads the choice back. The socket
// is closed before returning, so another process can take the port first; the caller retries for
// that reason. Returns 0 on failure.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Nothing is escaped, so the text must hold no single quote.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// Commands of the cluster run as its owner: postgres refuses to run as root.
std::string ThrowawayServer::RunAsOwner(const std::string& command) const {
  // The prefix covers just the command it stands before: redirections are still opened by the
  // calling shell, under the test's own user.
  if (::geteuid() != 0) return command;
  return "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups -- " + command;
}

ThrowawayServer::ThrowawayServer() : bin_(ServerBinaries()) {
  std::string pattern = (fs::temp_directory_path() / "kyt_pg_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  // mkdtemp gives access to the creator alone; without the change of owner, "nobody" could not
  // create the cluster inside.
  if (::geteuid() == 0 && std::system(("chown nobody:nogroup " + Quoted(directory_)).c_str()) != 0)
    throw std::runtime_error("chown failed");
  {
    // The block closes the stream, so the password is on file before initdb reads it.
    std::ofstream password(directory_ + "/pwfile");
    password << kPassword << "\n";
  }
  if (::geteuid() == 0) std::system(("chown nobody:nogroup " + Quoted(directory_ + "/pwfile")).c_str());
  const std::string data = directory_ + "/data";
  const std::string initdb = RunAsOwner(bin_ + "initdb -D " + Quoted(data) + " -U " + kUser +
                                        " --pwfile=" + Quoted(directory_ + "/pwfile") +
                                        " --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --no-sync" +
                                        " >" + Quoted(directory_ + "/initdb.log") + " 2>&1");
  if (std::system(initdb.c_str()) != 0) throw std::runtime_error("initdb failed: " + directory_);
  // Each attempt probes a new port, as the last one may have been taken meanwhile. With -w, pg_ctl
  // returns 0 only once the server is up, so running_ also means ready for connections.
  for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
    port_ = FreeLoopbackPort();
    // The socket goes into the temporary directory, the same one that SocketUri names as host.
    const std::string options = "-k " + directory_ + " -p " + std::to_string(port_) +
                                " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=40";
    const std::string start = RunAsOwner(bin_ + "pg_ctl -D " + Quoted(data) + " -l " +
                                         Quoted(directory_ + "/server.log") + " -w -t 60 -o " +
                                         Quoted(options) + " start >/dev/null 2>&1");
    running_ = std::system(start.c_str()) == 0;
  }
  if (!running_) {
    std::ifstream log(directory_ + "/server.log");
    std::stringstream text;
    text << log.rdbuf();
    throw std::runtime_error("the test server did not start: " + text.str());
  }
  // A watchdog stops the server and removes its directory when this process
  // ends without doing so itself (a crash, a kill).
  const std::string watchdog = "(while kill -0 " + std::to_string(::getpid()) +
                               " 2>/dev/null; do sleep 1; done; " +
                               RunAsOwner(bin_ + "pg_ctl -D " + Quoted(data) + " -m immediate stop") +
                               "; rm -rf " + Quoted(directory_) + ") >/dev/null 2>&1 </dev/null &";
  // A session of its own keeps the watchdog out of reach of signals sent to the test's process
  // group, and the trailing "&" lets this call return at once.
  std::system(("setsid sh -c " + Quoted(watchdog) + " >/dev/null 2>&1").c_str());
}

void ThrowawayServer::Stop() {
  // A test may stop the server itself; the destructor's later call then does nothing.
  if (!running_) return;
  std::system(RunAsOwner(bin_ + "pg_ctl -D " + Quoted(directory_ + "/data") +
                         " -m immediate -w stop >/dev/null 2>&1")
                  .c_str());
  running_ = false;
}

void ThrowawayServer::Freeze(bool frozen) {
  std::ifstream pid_file(directory_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  pid_file >> postmaster;
  // A missing or empty pid file leaves 0 here, and kill with 0 would signal the test's own process
  // group.
  if (postmaster <= 0) return;
  std::vector<pid_t> processes = {postmaster};
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; its line is then empty and is skipped
    // below.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the comm may hold blanks, the ')' ends it.
    const size_t end = line.rfind(')');
    if (end == std::string::npos) continue;
    // For "712 (postgres) S 700 ..." this reads " S 700 ...", so the state is "S" and the parent
    // 700.
    std::istringstream rest(line.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == postmaster) processes.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  for (pid_t process : processes) ::kill(process, frozen ? SIGSTOP : SIGCONT);
}

ThrowawayServer::~ThrowawayServer() {
  // Stopped processes would not act on the shutdown request, and pg_ctl would wait for them.
  Freeze(false);
  Stop();
  std::error_code error;
  fs::remove_all(directory_, error);
}

std::string ThrowawayServer::SocketUri(const std::string& database) const {
  // The host before the slash stays empty and is given as a parameter, where a path means a socket
  // directory. The port is still needed, as it is part of the socket's file name.
  return "postgresql://" + std::string(kUser) + "@/" + database + "?host=" + directory_ +
         "&port=" + std::to_string(port_);
}

std::string ThrowawayServer::PasswordUri(const std::string& database, const std::string& password) const {
  return "postgresql://" + std::string(kUser) + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

std::string ThrowawayServer::NewDatabase() {
  const std::string name = "kyt_test_" + std::to_string(++databases_);
  // CREATE DATABASE needs a connection to a database that exists already, hence "postgres".
  Query("postgres", "CREATE DATABASE " + name);
  return name;
}

std::vector<std::vector<std::string>> ThrowawayServer::Query(const std::string& database,
                                                               const std::string& sql) const {
  // A connection for each call means that no session setting or open transaction carries over to
  // the next.
  PgConnection connection;
  if (Status connected = connection.Connect(SocketUri(database), 10); !connected.ok())
    throw std::runtime_error("connect: " + connected.text());
  PgResult result = connection.Exec(sql);
  if (!result.ok()) throw std::runtime_error(sql + ": " + result.error());
  std::vector<std::vector<std::string>> rows;
  for (int row = 0; row < result.rows(); ++row) {
    std::vector<std::string> values;
    for (int column = 0; column < result.columns(); ++column) values.emplace_back(result.Bytes(row, column));
    rows.push_back(std::move(values));
  }
  return rows;
}

ThrowawayServer& SharedServer() {
  // Built on the first call; if the constructor throws, the next call tries again.
  static std::unique_ptr<ThrowawayServer> server = std::make_unique<ThrowawayServer>();
  return *server;
}

}  // namespace kyt::testing
