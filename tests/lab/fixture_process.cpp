/*
 * Runs a Python script as a child joined by two pipes: one holds its standard input open, the
 * other carries back a single line of JSON. The constructor returns only once that line has
 * parsed, so an object that exists has a description. Closing the input pipe is the request to
 * quit, and stop() reaps the child.
 */
#include "lab/fixture_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace quorvel::lab {

FixtureProcess::FixtureProcess(const std::string& script, const std::string& what,
                               std::chrono::milliseconds timeout) {
  int in[2], out[2];
  // Close-on-exec matters here: a child that kept the write end of its own input would never see
  // that input end. dup2 clears the flag on descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (char c;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // The wait is the time left, so the timeout covers the whole line, not each byte.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (::read(out[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(out[0]);
  description_ = nlohmann::json::parse(line, nullptr, false);
  if (line.empty() || description_.is_discarded()) {
    // The destructor does not run when a constructor throws, so the child is ended here.
    stop();
    throw std::runtime_error(what + " did not start: '" + line + "'");
  }
}

FixtureProcess::~FixtureProcess() { stop(); }

void FixtureProcess::stop(std::chrono::milliseconds grace) {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    // Resetting both members lets the destructor call stop() again after an explicit stop.
    stdin_fd_ = -1;
  }
  if (pid_ <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace quorvel::lab
