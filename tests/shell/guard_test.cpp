// What content in the real window cannot do: take the view to another address, open another
// window, call commands from a frame of another origin; and that a user's build opens no remote
// inspector whatever the environment says. Runs the desktop executables on the test's X display
// (Xvfb) with the page's calls logged.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"

// Xlib last: its macros (None, Bool, Status) clash with C++ headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

template <class F>
bool wait_for(F f, Clock::duration limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms))
    if (f()) return true;
  return f();
}

// A desktop executable with its own configuration folder and extra environment; its standard
// error (where the calls are logged) is collected.
class Desktop {
 public:
  // `portal`: the address stored before the start, which the page gets from "portal".
  Desktop(const char* exe, const std::map<std::string, std::string>& env, const std::string& portal = {}) {
    char dir[] = "/tmp/quorvel-guard-XXXXXX";
    if (!mkdtemp(dir)) return;
    home_ = dir;
    if (!portal.empty()) {
      fs::create_directories(home_ / quorvel::config::kIdentifier);
      std::ofstream(home_ / quorvel::config::kIdentifier / "portal.txt") << portal;
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
      setenv("QUORVEL_LOG_COMMANDS", "1", 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      execl(exe, exe, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lk(m_);
        err_.append(buf, static_cast<size_t>(r));
      }
      close(fd);
    });
  }
  ~Desktop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (!home_.empty()) fs::remove_all(home_);
  }
  bool started() const { return pid_ > 0; }
  std::string log() {
    std::lock_guard lk(m_);
    return err_;
  }
  bool logged(const std::string& line, Clock::duration limit = 60s) {
    return wait_for([&] { return log().find(line) != std::string::npos; }, limit);
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::string err_;
};

int listen_loopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

bool accepts_connections(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Another origin on loopback: records the request line of everything that reaches it and
// answers with a page that would call a command if the bridge were there.
class Elsewhere {
 public:
  Elsewhere() {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~Elsewhere() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      ssize_t n = ::poll(&q, 1, 2000) > 0 ? ::recv(c, buf, sizeof buf, 0) : 0;
      std::string head(buf, n > 0 ? static_cast<size_t>(n) : 0);
      {
        std::lock_guard lk(m_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      const std::string body =
          "<!doctype html><script>var q=window.webkit&&window.webkit.messageHandlers&&"
          "window.webkit.messageHandlers.quorvel;if(q)q.postMessage({cmd:'probe:elsewhere',args:{}});"
          "</script>";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

std::string text_property(Display* d, Window w, const char* name) {
  Atom atom = XInternAtom(d, name, False);
  XTextProperty prop{};
  if (!XGetTextProperty(d, w, &prop, atom) || !prop.value) return {};
  std::string s(reinterpret_cast<char*>(prop.value), prop.nitems);
  XFree(prop.value);
  return s;
}

// The mapped top-level windows with a title.
std::vector<Window> our_windows(Display* d) {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  std::vector<Window> found;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return found;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
        !text_property(d, children[i], "WM_NAME").empty())
      found.push_back(children[i]);
  }
  if (children) XFree(children);
  return found;
}

// Every mapped window, menus (override-redirect, untitled) included.
std::size_t mapped_windows(Display* d) {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  std::size_t mapped = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    mapped += XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
  }
  if (children) XFree(children);
  return mapped;
}

int xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()); }

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ContentInTheWindow, StaysOnThePageOpensNoWindowAndCallsOnlyFromOurOrigin) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) GTEST_SKIP() << "no X display: run under xvfb-run";
  Elsewhere elsewhere;
  // The page learns the other origin's address as the portal address.
  Desktop app(QUORVEL_DESKTOP_PROBE, {}, elsewhere.address());
  ASSERT_TRUE(app.started());

  ASSERT_TRUE(app.logged("quorvel: command probe:start\n")) << app.log();
  // The shell's own answers: the window's title, and the media type of every file served.
  EXPECT_TRUE(app.logged("quorvel: command probe:title:{\"ok\":\"Tressik Mac\"}\n", 20s)) << app.log();
  EXPECT_TRUE(app.logged("quorvel: command probe:types:/=text/html,/probe.js=text/javascript,"
                         "/frame.html=text/html\n", 20s))
      << app.log();
  // The view stayed on the page, which kept its state: nothing was loaded from elsewhere.
  ASSERT_TRUE(app.logged("quorvel: command probe:after-navigate:kept\n", 20s)) << app.log();

  // The sandboxed frame's call arrives with its own (opaque) origin and is refused, although
  // the frame's address and the view's are ours.
  ASSERT_TRUE(app.logged("quorvel: command probe:frame:", 20s)) << app.log();
  EXPECT_NE(app.log().find("quorvel: command probe:frame:answer:{\"err\":\"portal not allowed in this window\"}\n"),
            std::string::npos)
      << app.log();
  EXPECT_NE(app.log().find("quorvel: refused portal from \"null\"\n"), std::string::npos) << app.log();

  // A real click on a link with target=_blank whose handler also calls window.open.
  ASSERT_TRUE(app.logged("quorvel: command probe:ready\n", 20s)) << app.log();
  std::vector<Window> before = our_windows(d);
  ASSERT_EQ(before.size(), 1u);
  XWindowAttributes a{};
  XGetWindowAttributes(d, before[0], &a);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, before[0], DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
  std::string click = "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  ASSERT_TRUE(app.logged("quorvel: command probe:clicked\n", 20s)) << app.log();
  EXPECT_TRUE(app.logged("quorvel: command probe:after-click:kept\n", 20s)) << app.log();
  EXPECT_EQ(our_windows(d).size(), 1u) << "another window was opened";
  EXPECT_EQ(elsewhere.requests(), std::vector<std::string>()) << "the other origin was reached";
  EXPECT_EQ(app.log().find("probe:elsewhere"), std::string::npos);

  // The view's own menu offers nothing outside a text field (no reload, no navigation, no
  // link entries), while a text field keeps its editing menu; no key or mouse button reloads
  // or navigates.
  ASSERT_TRUE(app.logged("quorvel: command probe:keys-ready\n", 20s)) << app.log();
  auto at = [&](int wx, int wy) {
    return "mousemove " + std::to_string(x - a.width / 2 + wx) + " " +
           std::to_string(y - a.height / 2 + wy) + " sleep 0.3";
  };
  const std::size_t windows = mapped_windows(d);
  const int below = a.height * 3 / 4;  // neither the link nor the field
  for (int on : {a.height / 4 /* the link */, below}) {
    ASSERT_EQ(xdotool(at(a.width / 2, on) + " click 3"), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(mapped_windows(d), windows) << "a context menu opened outside the text field at " << on;
    ASSERT_EQ(xdotool("key Escape"), 0);
    EXPECT_TRUE(wait_for([&] { return mapped_windows(d) == windows; }, 5s));
  }
  ASSERT_EQ(xdotool(at(40, 20) + " click 3"), 0);
  EXPECT_TRUE(wait_for([&] { return mapped_windows(d) > windows; }, 5s)) << "the text field has no menu";
  ASSERT_EQ(xdotool("key Escape"), 0);
  EXPECT_TRUE(wait_for([&] { return mapped_windows(d) == windows; }, 5s));

  ASSERT_EQ(xdotool(at(a.width / 2, below) + " click 1"), 0);  // the page, not the field
  for (const char* keys : {"F5", "ctrl+r", "ctrl+shift+r", "shift+F5", "ctrl+F5", "alt+Left",
                           "alt+Right", "BackSpace", "shift+BackSpace", "alt+Home", "XF86Back",
                           "XF86Forward", "XF86Reload", "XF86HomePage"})
    ASSERT_EQ(xdotool(std::string("key ") + keys), 0) << keys;
  ASSERT_EQ(xdotool("click 8 click 9"), 0);  // the mouse's back and forward buttons
  std::this_thread::sleep_for(2s);
  const std::size_t focused = occurrences(app.log(), "probe:field:kept:");
  ASSERT_EQ(xdotool(at(40, 20) + " click 1"), 0);
  EXPECT_TRUE(wait_for([&] { return occurrences(app.log(), "probe:field:kept:") > focused; }, 10s))
      << "the page was reloaded or left\n" << app.log();
  EXPECT_EQ(occurrences(app.log(), "quorvel: command probe:start\n"), 1u) << app.log();

  if (const char* shot = std::getenv("QUORVEL_GUARD_SCREENSHOT")) {
    std::string cmd = std::string("import -window root '") + shot + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  XCloseDisplay(d);
}

// The user's build: no remote inspector, and no call log, whatever the environment says.
TEST(DesktopStart, OpensNoRemoteInspector) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) GTEST_SKIP() << "no X display: run under xvfb-run";
  // One at a time: with both set, WebKit opens only one of them.
  for (const char* variable : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) {
    SCOPED_TRACE(variable);
    unsigned short port = 0;
    ::close(listen_loopback(port));  // a free port
    Desktop app(QUORVEL_DESKTOP, {{variable, "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(app.started());
    // The window is up, so its web context (where an inspector server would start) is too.
    ASSERT_TRUE(wait_for([&] { return !our_windows(d).empty(); }, 60s)) << app.log();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(accepts_connections(port));
    EXPECT_EQ(app.log().find("quorvel: command"), std::string::npos) << app.log();
  }
  XCloseDisplay(d);
}

}  // namespace
