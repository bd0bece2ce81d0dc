// Starts the real desktop application on the X display of the test (Xvfb), sees the window
// "main" mapped with its size limits, the class and icon of its desktop entry and the page
// calling the core, closes the window as a window manager would and expects a clean exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <png.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool, Status) clash with C++ headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string text_property(Display* d, Window w, const char* name) {
  Atom atom = XInternAtom(d, name, False);
  XTextProperty prop{};
  if (!XGetTextProperty(d, w, &prop, atom) || !prop.value) return {};
  std::string s(reinterpret_cast<char*>(prop.value), prop.nitems);
  XFree(prop.value);
  return s;
}

// The application's top-level window: titled, with the role "main".
std::optional<Window> find_main(Display* d) {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i)
    if (text_property(d, children[i], "WM_NAME") == "Tressik Mac" &&
        text_property(d, children[i], "WM_WINDOW_ROLE") == "main")
      found = children[i];
  if (children) XFree(children);
  return found;
}

// A key of the installed desktop entry's [Desktop Entry] group.
std::string desktop_entry_key(const std::string& key) {
  std::ifstream in(QUORVEL_DESKTOP_ENTRY);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// A PNG file as _NET_WM_ICON carries it: width, height, then one ARGB value a pixel.
std::vector<unsigned long> png_as_wm_icon(const char* path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path)) return {};
  img.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) return {};
  std::vector<unsigned long> out{img.width, img.height};
  for (size_t i = 0; i < rgba.size(); i += 4)
    out.push_back(static_cast<unsigned long>(rgba[i + 3]) << 24 | rgba[i] << 16 |
                  rgba[i + 1] << 8 | rgba[i + 2]);
  return out;
}

// The window's _NET_WM_ICON images, each as width, height, pixels.
std::vector<std::vector<unsigned long>> wm_icons(Display* d, Window w) {
  Atom type{};
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::vector<unsigned long>> icons;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) != Success ||
      !data)
    return icons;
  // Format 32 arrives as longs, one value each; only the low 32 bits count.
  std::vector<unsigned long> v(reinterpret_cast<unsigned long*>(data),
                               reinterpret_cast<unsigned long*>(data) + n);
  for (auto& x : v) x &= 0xffffffffUL;
  for (unsigned long i = 0; i + 2 <= n;) {
    unsigned long len = 2 + v[i] * v[i + 1];
    if (i + len > n) break;
    icons.emplace_back(v.begin() + i, v.begin() + i + len);
    i += len;
  }
  XFree(data);
  return icons;
}

class App {
 public:
  explicit App(const std::filesystem::path& config_home) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
      setenv("XDG_DATA_HOME", (config_home / "data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (config_home / "cache").c_str(), 1);
      setenv("QUORVEL_LOG_COMMANDS", "1", 1);
      execl(QUORVEL_DESKTOP, QUORVEL_DESKTOP, static_cast<char*>(nullptr));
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
  ~App() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return pid_ > 0; }
  std::string stderr_text() {
    std::lock_guard lk(m_);
    return err_;
  }
  // The exit status, or nothing while it still runs after `limit`.
  std::optional<int> wait_exit(Clock::duration limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex m_;
  std::string err_;
};

template <class F>
bool wait_for(F f, Clock::duration limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms))
    if (f()) return true;
  return f();
}

TEST(DesktopWindow, OpensLoadsThePageAndClosesCleanly) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) GTEST_SKIP() << "no X display: run under xvfb-run";

  char dir_template[] = "/tmp/quorvel-smoke-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::filesystem::path config_home = dir_template;
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{config_home};
  App app(config_home);
  ASSERT_TRUE(app.started());

  std::optional<Window> win;
  ASSERT_TRUE(wait_for(
      [&] {
        win = find_main(d);
        if (!win) return false;
        XWindowAttributes a{};
        return XGetWindowAttributes(d, *win, &a) && a.map_state == IsViewable;
      },
      60s))
      << "window \"main\" not mapped\n"
      << app.stderr_text();

  XWindowAttributes a{};
  XGetWindowAttributes(d, *win, &a);
  EXPECT_EQ(a.width, 1180);
  EXPECT_EQ(a.height, 760);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d, *win, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 860);
  EXPECT_EQ(hints.min_height, 520);

  // Desktops match the window to the installed desktop entry by its class, and show the
  // entry's icon for it: the window must carry the same class and the same picture.
  XClassHint cls{};
  ASSERT_TRUE(XGetClassHint(d, *win, &cls));
  std::string res_name = cls.res_name, res_class = cls.res_class;
  XFree(cls.res_name);
  XFree(cls.res_class);
  std::string wm_class = desktop_entry_key("StartupWMClass");
  EXPECT_FALSE(wm_class.empty());
  EXPECT_EQ(res_name, wm_class);
  EXPECT_EQ(res_class, wm_class);
  EXPECT_EQ(desktop_entry_key("Icon"), wm_class);
  std::vector<unsigned long> theme_icon = png_as_wm_icon(QUORVEL_ICON_32);
  ASSERT_EQ(theme_icon.size(), 2u + 32 * 32);
  auto icons = wm_icons(d, *win);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_TRUE(icons[0] == theme_icon) << "the window icon differs from the 32 px theme icon";

#if QUORVEL_CALL_LOG
  // The page's first act is to ask the core for the portal address.
  EXPECT_TRUE(wait_for(
      [&] { return app.stderr_text().find("quorvel: command portal\n") != std::string::npos; },
      60s))
      << app.stderr_text();
#endif

  // The page keeps nothing between runs: the web view writes no website data (HSTS database,
  // disk cache, storage salts) to the user's data or cache folders.
  for (const char* kind : {"data", "cache"}) {
    std::filesystem::path dir = config_home / kind / wm_class;
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(dir, ec)) << dir << " was written";
  }

  if (const char* shot = std::getenv("QUORVEL_SMOKE_SCREENSHOT")) {
    std::string cmd = std::string("import -window root '") + shot + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Close it the way a window manager does.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *win;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, *win, False, NoEventMask, &ev);
  XFlush(d);

  std::optional<int> status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "still running after the window closed";
  EXPECT_EQ(*status, 0) << app.stderr_text();
  XCloseDisplay(d);
}

}  // namespace
