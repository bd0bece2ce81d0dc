/*
 * Runs the device lab as a child process and gives tests the handles to steer it. Constructing a
 * DeviceLab starts lab.py and keeps the description it reports in info_, from which the methods
 * below take their ports, paths and keys. Control then takes two routes: HTTP requests to the
 * gateway's control port, and flag files whose presence or content sets a state. The free
 * functions at the end watch a process from outside through /proc.
 */
#include "lab/device_lab.hpp"

#include "lab/portal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvel::lab {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// Captures standard output only; standard error stays the caller's. Returns the exit code, or -1
// when a signal ended the child, and throws if the pipe or the fork fails.
int run_command(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers that fork
    // copied from the parent.
    _exit(127);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[4096];
  // Read to end of file before waiting: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// lab.py starts the gateway program of this build.
const char* gateway_env() {
  ::setenv("QUORVEL_LAB_GATEWAY", QUORVEL_LAB_GATEWAY, 1);
  return QUORVEL_LAB_GATEWAY;
}
}  // namespace

// Members initialise in the order the class declares them, so gateway_ must be declared before
// process_ to have the variable set when lab.py inherits the environment, and info_ after
// process_.
DeviceLab::DeviceLab()
    : gateway_(gateway_env()),
      process_(std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/lab/lab.py", "the device lab"),
      info_(process_.description()) {}

std::string DeviceLab::sign(const std::string& public_text, const std::string& validity, bool other_ca) const {
  namespace fs = std::filesystem;
  std::string dir = info_["dir"];
  static int counter = 0;
  // Process id and counter keep the file names of different processes and successive calls apart.
  std::string base = dir + "/sign-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  {
    std::ofstream f(base + ".pub");
    f << public_text << "\n";
  }
  std::string ca = other_ca ? info_["other_ca"] : info_["user_ca"];
  int rc = run_command({"ssh-keygen", "-q", "-s", ca, "-I", "lab-user", "-n", user(), "-V", validity, base + ".pub"});
  if (rc != 0) throw std::runtime_error("ssh-keygen -s failed");
  // ssh-keygen writes the certificate beside the key, turning base.pub into base-cert.pub.
  std::string cert = trim(read_file(base + "-cert.pub"));
  fs::remove(base + ".pub");
  fs::remove(base + "-cert.pub");
  return cert;
}

api::Session DeviceLab::grant(const std::string& public_text, const std::string& device,
                              const std::string& validity) const {
  api::Session s;
  s.account = user();
  s.certificate = sign(public_text, validity);
  s.hostKeys = host_keys();
  s.tunnel.url = gateway_url();
  // "mac" gives "lab-ticket", "paced" gives "lab-paced"; proxy_command() builds its ticket by the
  // same rule.
  s.tunnel.ticket = device == "mac" ? "lab-ticket" : "lab-" + device;
  s.tunnel.caPem = ca_pem();
  return s;
}

nlohmann::json DeviceLab::gateway_stats() const {
  return http(static_cast<unsigned short>(info_["control"].get<int>()), "GET", "/stats").json();
}

void DeviceLab::freeze_gateway(bool frozen) const {
  http(static_cast<unsigned short>(info_["control"].get<int>()), "POST", "/freeze", nlohmann::json{{"frozen", frozen}});
}

int DeviceLab::cut_tunnels() const {
  auto r = http(static_cast<unsigned short>(info_["control"].get<int>()), "POST", "/cut", nlohmann::json::object());
  return r.json()["cut"].get<int>();
}

std::string DeviceLab::proxy_command(const std::string& device) const {
  std::string ticket = device == "mac" ? "lab-ticket" : "lab-" + device;
  return std::string(QUORVEL_LAB_PROXY) + " " + gateway_url() + " " + ticket + " " +
         info_["gateway_ca_file"].get<std::string>();
}

void DeviceLab::set_password_changed(bool changed) const {
  std::string flag = info_["pwchange_flag"];
  if (changed)
    std::ofstream(flag) << "changed\n";
  else
    std::filesystem::remove(flag);
}

void DeviceLab::pace(std::uint64_t bytes_per_second) const {
  std::string flag = info_["paced_flag"];
  if (bytes_per_second == 0) {
    std::filesystem::remove(flag);
    return;
  }
  // Whole or not at all: the pacer reads the flag while it is being replaced.
  std::string part = flag + ".part";
  // The temporary stream closes at the end of this statement, so the number is on file before the
  // rename.
  std::ofstream(part) << bytes_per_second << "\n";
  std::filesystem::rename(part, flag);
}

std::optional<std::uint64_t> bytes_written(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line is a pair such as "wchar: 4096". A process that is gone or unreadable yields no
  // pair, hence nullopt.
  while (f >> key >> value)
    if (key == "wchar:") return value;
  return std::nullopt;
}

std::optional<std::uint64_t> written_when_stalled(int pid, std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  auto end = std::chrono::steady_clock::now() + limit;
  std::optional<std::uint64_t> last;
  int still = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto now = bytes_written(pid);
    if (!now) return std::nullopt;
    // Readings of 0, 4096 and five more 4096 count 0, 0, then 1 to 5, which returns 4096. Zero
    // never counts as stalled, so a process that has yet to write is waited for.
    still = (last && *now == *last && *now > 0) ? still + 1 : 0;
    if (still == 5) return now;  // half a second without a byte
    last = now;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

}  // namespace quorvel::lab
