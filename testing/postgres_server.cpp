#include "testing/postgres_server.hpp"

#include <fcntl.h>

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/support.hpp"

namespace corvantis::testing {
namespace fs = std::filesystem;

namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string random_token() {
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 20; ++i) s += kAlnum[rd() % (sizeof kAlnum - 1)];
  return s;
}

// Starts argv (as `run_as` when non-empty) in a session of its own, its output appended to
// `log_path`; returns the pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& run_as, const std::string& log_path) {
  std::vector<std::string> full;
  if (!run_as.empty()) full = {"/usr/sbin/runuser", "-u", run_as, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + log_path);
  try {
    SpawnOptions options;
    options.stdout_fd = log;
    options.stderr_fd = log;
    options.new_session = true;
    const pid_t pid = spawn_process(full, options);
    ::close(log);
    return pid;
  } catch (...) {
    ::close(log);
    throw;
  }
}

int run(const std::vector<std::string>& argv, const std::string& run_as, const std::string& log_path) {
  pid_t pid = spawn(argv, run_as, log_path);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string PostgresServer::bin_dir() {
  for (const char* v : {"17", "16", "15", "14", "13"}) {
    std::string d = std::string("/usr/lib/postgresql/") + v + "/bin";
    if (fs::exists(d + "/initdb")) return d;
  }
  throw std::runtime_error("PostgreSQL server programs not found (install the postgresql package: scripts/deps.sh)");
}

PostgresServer::PostgresServer() : password_(random_token()) {
  const std::string bin = bin_dir();
  const bool root = ::geteuid() == 0;
  const std::string run_as = root ? "postgres" : "";
  dir_ = (fs::temp_directory_path() / ("corvantis-pg-" + std::to_string(::getpid()) + "-" + random_token())).string();
  fs::create_directories(dir_);
  if (root) {
    passwd* pw = ::getpwnam("postgres");
    if (!pw) throw std::runtime_error("no postgres system user");
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("cannot chown " + dir_);
  } else if (passwd* pw = ::getpwuid(::geteuid())) {
    user_ = pw->pw_name;
  }
  const std::string pwfile = dir_ + "/pwfile";
  {
    std::ofstream(pwfile) << password_ << "\n";
  }
  if (root) {
    passwd* pw = ::getpwnam("postgres");
    if (::chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("cannot chown pwfile");
  }
  const std::string log = dir_ + "/server.log";
  int rc = run({bin + "/initdb", "-D", dir_ + "/data", "-U", user_, "-A", "scram-sha-256", "--pwfile=" + pwfile,
                "--no-sync", "-E", "UTF8", "--locale=C"},
               run_as, log);
  fs::remove(pwfile);
  if (rc != 0) throw std::runtime_error("initdb failed: " + read_file(log));

  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    pid_t pid = spawn({bin + "/postgres", "-D", dir_ + "/data", "-h", "127.0.0.1", "-p", std::to_string(port_), "-k",
                       dir_, "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"},
                      run_as, log);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // died (port taken?): try another port
      PGconn* c = PQconnectdb(dsn().c_str());
      ready = PQstatus(c) == CONNECTION_OK;
      PQfinish(c);
      if (ready) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ready) pid_ = pid;
    else ::kill(-pid, SIGKILL), ::waitpid(pid, nullptr, WNOHANG);
  }
  if (pid_ < 0) {
    std::string why = read_file(log);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error("PostgreSQL did not start: " + why);
  }
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void PostgresServer::stop() {
  if (pid_ < 0) return;
  // runuser forwards signals to the server; the whole session gets SIGINT (fast shutdown).
  ::kill(-pid_, SIGINT);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string PostgresServer::dsn(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user_ + " password=" + password_ +
         " dbname=" + dbname + " connect_timeout=5";
}

std::string PostgresServer::uri(const std::string& dbname) const {
  return "postgresql://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + dbname;
}

void PostgresServer::execute(const std::string& sql, const std::string& dbname) const {
  PGconn* c = PQconnectdb(dsn(dbname).c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string e = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("connect failed: " + e);
  }
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  std::string err = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error("SQL failed: " + err);
}

}  // namespace corvantis::testing
