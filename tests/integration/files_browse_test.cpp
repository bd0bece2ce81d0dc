// The browsing commands through the command table, against the device lab and its portal. The
// lab's device is this machine, so the trees are made and checked here directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "auth/tokens.hpp"
#include "conn/grant.hpp"
#include "conn/session.hpp"
#include "error/app_error.hpp"
#include "files/sftp.hpp"
#include "lab/device_lab.hpp"
#include "lab/portal.hpp"
#include "support/recording_host.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::run_sync;

// A file that cannot be opened gives an empty string, not an error. sftp_servers relies on this
// when a process ends between being listed and being read.
std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Existing content is replaced, and the temporary stream is flushed and closed at the end of the
// statement, so a set_mtime that follows is not undone by a late write.
void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Sets the modification time of `p` itself (a link is not followed).
void set_mtime(const fs::path& p, std::uint32_t t) {
  // Access and modification time both get `t`, with zero nanoseconds. A failed assertion returns
  // from this helper only; the test that called it runs on, marked as failed.
  timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The sftp-server processes under the lab device's sshd (this test's sessions: the lab is this
// suite's own).
std::vector<pid_t> sftp_servers(const lab::DeviceLab& lab) {
  pid_t sshd = std::stoi(read_text(lab.info()["dir"].get<std::string>() + "/mac.pid"));
  // The parent's pid, or 0 for a process that is gone, which ends the climb below.
  auto parent_of = [](pid_t pid) -> pid_t {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are counted from the last one. For "123 (a) b) S 45 ..." the text from close + 2 is "S 45
    // ...", which gives state S and parent 45.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
  };
  std::vector<pid_t> out;
  for (const auto& d : fs::directory_iterator("/proc")) {
    std::string name = d.path().filename();
    // Only the all-digit entries of /proc are processes; others, such as "self" or "meminfo",
    // would make stoi throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    // The kernel ends comm with a newline, so the comparison includes it. A process that has ended
    // reads as empty and is skipped.
    if (read_text("/proc/" + name + "/comm") != "sftp-server\n") continue;
    // sshd serves a connection from child processes, so sftp-server may sit several levels below
    // the daemon. The climb goes up until it meets that daemon or reaches pid 1 or 0, which leaves
    // out the servers of any other sshd on this machine.
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up))
      if (up == sshd) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// One lab serves the whole suite, while each test has its own config folder, file tree, host,
// runtime and app. A test prepares files directly on disk, runs commands through `call`, `ok` or
// `err`, and then checks the disk, the returned value or the device's log.
class FilesBrowse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = new lab::DeviceLab(); }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(lab_->portal_port(), 0) << "the lab runs without the test portal";
    port_ = static_cast<unsigned short>(lab_->portal_port());
    // Process id and test name together keep the folders of test processes running side by side
    // apart.
    std::string tag = std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name();
    conf_ = fs::temp_directory_path() / ("quorvel-browse-conf-" + tag);
    tree_ = fs::temp_directory_path() / ("quorvel-browse-" + tag);
    fs::create_directories(conf_);
    fs::create_directories(tree_);
    // This one string is both the content of portal.txt and the account the refresh token is
    // stored under, so the two must stay identical.
    std::string address = "http://127.0.0.1:" + std::to_string(port_);
    std::ofstream(conf_ / "portal.txt") << address;
    host_.set_config_dir(conf_);
    auto tokens = lab::http(port_, "POST", "/_test/tokens").json();
    host_.keychain().set(auth::kKeychainService, address, tokens["refresh_token"]);
    // The lab outlives the single test, so its password state is set anew before each one.
    lab_->set_password_changed(false);
  }
  void TearDown() override {
    // Connections are closed first, while the runtime and the folders still exist.
    run_sync(rt_, app_.disconnect_all());
    fs::remove_all(conf_);
    fs::remove_all(tree_);
  }

  // Turns the callback of `dispatch` into a blocking call. The callback refers to the local
  // promise, which works because got.get() does not return before the outcome is set.
  Outcome call(std::string_view name, json args) {
    std::promise<Outcome> done;
    auto got = done.get_future();
    EXPECT_TRUE(dispatch(app_, host_, name, std::move(args), [&done](Outcome o) { done.set_value(std::move(o)); }));
    return got.get();
  }
  // The result of a call that must succeed.
  nlohmann::ordered_json ok(std::string_view name, json args) {
    // `args` is passed as a copy, not moved, because the failure message still prints it. A failed
    // expectation does not stop the test: the error value is then returned as the result.
    Outcome o = call(name, args);
    EXPECT_TRUE(o.ok) << name << " " << args.dump() << ": " << o.value.dump();
    return o.value;
  }
  // The error text of a call that must fail.
  std::string err(std::string_view name, json args) {
    Outcome o = call(name, args);
    EXPECT_FALSE(o.ok) << name << " " << args.dump() << ": " << o.value.dump();
    // A string error comes back as plain text, without JSON quotes; an error of another shape
    // comes back as its JSON dump.
    return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
  }
  // Going through text turns the ordered result into plain `json`, which sorts its keys. Checks on
  // the order of keys must therefore use `ok` directly.
  json list(const std::string& path) { return json::parse(ok("fs_list", {{"lease", "mac"}, {"path", path}}).dump()); }
  std::vector<std::string> names(const json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"]);
    return out;
  }
  // Sessions the device has started so far, of any kind or only SFTP ones (its log lags a
  // little behind).
  std::size_t sessions(const std::string& device, const std::string& kind = "") {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The whole log is counted, not just what a test added. With an empty `kind` each started
    // session matches, whatever it runs.
    return occurrences(read_text(lab_->sshd_log(device)), "Starting session: " + kind);
  }
  std::size_t sftp_sessions() { return sessions("mac", "subsystem 'sftp'"); }
  // The empty case is separate because `tree_ / ""` would end in a slash, and the tests need the
  // folder's path both with and without one.
  std::string t(const std::string& rel = "") { return rel.empty() ? tree_.string() : (tree_ / rel).string(); }

  static lab::DeviceLab* lab_;
  unsigned short port_ = 0;
  fs::path conf_, tree_;
  testing::RecordingHost host_;
  // The order of these members matters: `app_` is built from `rt_`, and since members are
  // destroyed in reverse, the app goes before its runtime and the host.
  Runtime rt_{4};
  App app_{rt_};
};
lab::DeviceLab* FilesBrowse::lab_ = nullptr;

TEST_F(FilesBrowse, HomeIsWhereTheServerResolvesTheDot) {
  auto home = ok("fs_home", {{"lease", "mac"}});
  ASSERT_TRUE(home.is_string());
  // The expected value comes from the user database, not from HOME, which the environment of the
  // test run could have changed.
  EXPECT_EQ(home.get<std::string>(), std::string(::getpwuid(::getuid())->pw_dir));
}

TEST_F(FilesBrowse, ListingOrderAndEntries) {
  for (const char* f : {"b", "B", "a", "C", "alpha", "zebra", "Éclair", "ΟΔΟΣ", "Straße", "strasse",
                        "bad\xff" "name"})
    write_file(tree_ / f, "x");
  // Rewritten with three bytes, so that its size differs from the one-byte files around it.
  write_file(tree_ / "a", "abc");
  set_mtime(tree_ / "a", 1700000000);
  fs::create_directory(tree_ / "Zeta");
  fs::create_directory(tree_ / "empty");
  fs::create_symlink(tree_ / "Zeta", tree_ / "to_zeta");
  fs::create_symlink(tree_ / "a", tree_ / "to_a");
  fs::create_symlink(tree_ / "nowhere", tree_ / "dangling");
  // The link's time differs from that of its target, so the check below can tell which of the two
  // was reported.
  set_mtime(tree_ / "to_zeta", 1600000000);

  // b and B keep the server's order between them.
  std::vector<std::string> server;
  for (const auto& d : fs::directory_iterator(tree_)) server.push_back(d.path().filename());
  // Names equal but for case have no order of their own, so the expected one is read from the
  // directory itself, which the server reads too.
  bool b_first = std::find(server.begin(), server.end(), "b") < std::find(server.begin(), server.end(), "B");
  // Folders come first, then the rest, both compared without regard to case and by code point, not
  // by a language's rules. So "strasse" precedes "Straße" (s is below ß) and "Éclair" follows
  // "zebra".
  std::vector<std::string> expected = {"empty", "to_zeta", "Zeta",
                                       "a", "alpha", b_first ? "b" : "B", b_first ? "B" : "b",
                                       "bad\uFFFDname", "C", "dangling", "strasse", "Straße", "to_a",
                                       "zebra", "Éclair", "ΟΔΟΣ"};

  // A trailing slash on the folder must change nothing, in particular not put a double slash into
  // the entries' paths.
  for (const std::string& path : {t(), t() + "/"}) {
    SCOPED_TRACE(path);
    json entries = list(path);
    EXPECT_EQ(names(entries), expected);  // "." and ".." never listed
    // This holds for the name that is not UTF-8 as well: its path carries the same replacement
    // character as its name.
    for (const auto& e : entries) EXPECT_EQ(e["path"], t(e["name"].get<std::string>()));
    auto find = [&](const std::string& n) {
      return *std::find_if(entries.begin(), entries.end(), [&](const json& e) { return e["name"] == n; });
    };
    // Keys in their order, the listing's own size and time.
    EXPECT_EQ(ok("fs_list", {{"lease", "mac"}, {"path", path}})[3].dump(),
              R"({"name":"a","path":")" + t("a") + R"(","isDir":false,"isLink":false,"size":3,"mtime":1700000000,"rawPath":null})");
    // A link to a folder sorts with the folders, with the link's own size and time.
    json to_zeta = find("to_zeta");
    EXPECT_EQ(to_zeta["isDir"], true);
    EXPECT_EQ(to_zeta["isLink"], true);
    // The size of a symbolic link is the length of the target text it stores.
    EXPECT_EQ(to_zeta["size"], fs::read_symlink(tree_ / "to_zeta").string().size());
    EXPECT_EQ(to_zeta["mtime"], 1600000000);
    // A link to a file and a link to nothing are both listed as non-folders; a target that cannot
    // be found does not make the listing fail.
    for (const char* link : {"to_a", "dangling"}) {
      EXPECT_EQ(find(link)["isDir"], false) << link;
      EXPECT_EQ(find(link)["isLink"], true) << link;
    }
    EXPECT_EQ(find("Zeta")["isDir"], true);
    EXPECT_EQ(find("Zeta")["isLink"], false);
  }

  EXPECT_EQ(list(t("empty")), json::array());
  json root = list("/");
  auto etc = std::find_if(root.begin(), root.end(), [](const json& e) { return e["name"] == "etc"; });
  // Fatal on purpose: the next line dereferences the iterator, which must not be done with end().
  ASSERT_NE(etc, root.end());
  EXPECT_EQ((*etc)["path"], "/etc");

  // A file, or nothing at all, is no folder to list.
  EXPECT_EQ(err("fs_list", {{"lease", "mac"}, {"path", t("a")}}).rfind("文件操作失败：", 0), 0u);
  // Here the whole text is fixed. For listing a file only the prefix is, since rfind(x, 0) can
  // match at position 0 alone.
  EXPECT_EQ(err("fs_list", {{"lease", "mac"}, {"path", t("missing")}}), "文件操作失败：No such file: No such file");
}

TEST_F(FilesBrowse, MakeFolder) {
  // Two of the folders are made in the machine's real root, so the process id keeps their names
  // from clashing with existing ones.
  std::string top1 = "quorvel-browse-" + std::to_string(::getpid()) + "-1";
  std::string top2 = "quorvel-browse-" + std::to_string(::getpid()) + "-2";
  // An empty `dir` means the root, just like "/". Three dots, a backslash and outer spaces are
  // ordinary name characters and must arrive unchanged.
  struct Case {
    std::string dir, name, made;
  } cases[] = {
      {t(), "Reports", t("Reports")},
      {t() + "/", "Reports2", t("Reports2")},
      {"/", top1, "/" + top1},
      {"", top2, "/" + top2},
      {t(), "...", t("...")},
      {t(), "a\\b", t("a\\b")},
      {t(), " spaced ", t(" spaced ")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok("fs_mkdir", {{"lease", "mac"}, {"dir", c.dir}, {"name", c.name}}), c.made) << c.dir << " + " << c.name;
    EXPECT_TRUE(fs::is_directory(c.made)) << c.made;
  }
  // These two lie outside `tree_`, so TearDown would leave them behind.
  fs::remove("/" + top1);
  fs::remove("/" + top2);

  for (const char* bad : {"", ".", "..", "a/b", "/"})
    EXPECT_EQ(err("fs_mkdir", {{"lease", "mac"}, {"dir", t()}, {"name", bad}}), std::string("无效的名称：") + bad);
  // Nothing of "a/b" was made, not even its first part.
  EXPECT_FALSE(fs::exists(t("a")));

  // One that exists already is the device's refusal, and stays as it was.
  write_file(tree_ / "Reports" / "keep", "k");
  EXPECT_EQ(err("fs_mkdir", {{"lease", "mac"}, {"dir", t()}, {"name", "Reports"}}).rfind("文件操作失败：", 0), 0u);
  EXPECT_TRUE(fs::exists(tree_ / "Reports" / "keep"));
  // A missing parent is not made.
  EXPECT_EQ(err("fs_mkdir", {{"lease", "mac"}, {"dir", t("no/such")}, {"name", "x"}}).rfind("文件操作失败：", 0), 0u);
}

TEST_F(FilesBrowse, Count) {
  fs::create_directories(tree_ / "empty");
  write_file(tree_ / "one", "1");
  fs::create_directories(tree_ / "tree" / "sub");
  write_file(tree_ / "tree" / "f1", "");
  write_file(tree_ / "tree" / "f2", "");
  write_file(tree_ / "tree" / "sub" / "f3", "");
  fs::create_symlink(tree_ / "tree", tree_ / "to_tree");
  fs::create_directories(tree_ / "odd");
  write_file(tree_ / "odd" / "bad\xfe", "");
  // For "tree" the folders are tree and sub, and the files f1, f2 and f3, hence 3 and 2: a folder
  // named in the call counts itself. A link counts as one file and is not entered, and a path
  // given twice counts twice.
  struct Case {
    std::vector<std::string> paths;
    std::uint64_t files, folders;
  } cases[] = {
      {{t("empty")}, 0, 1},
      {{t("one")}, 1, 0},
      {{t("tree")}, 3, 2},
      {{t("tree") + "/"}, 3, 2},
      {{t("to_tree")}, 1, 0},
      {{}, 0, 0},
      {{t("one"), t("one")}, 2, 0},
      {{t("odd")}, 1, 1},  // reached by its bytes, not by the shown name
  };
  for (const auto& c : cases) {
    // The result is a two-element array, files first and folders second.
    EXPECT_EQ(ok("fs_count", {{"lease", "mac"}, {"paths", c.paths}}).dump(),
              json::array({c.files, c.folders}).dump())
        << json(c.paths).dump();
  }
  // One path that fails makes the whole call fail; the count already reached for "one" is not
  // returned.
  EXPECT_EQ(err("fs_count", {{"lease", "mac"}, {"paths", {t("one"), t("missing")}}}),
            "文件操作失败：No such file: No such file");
}

TEST_F(FilesBrowse, CountStopsAtOneHundredThousandEntries) {
  // 100,050 files made by one command on the device.
  fs::create_directories(tree_ / "big");
  auto c = run_sync(rt_, app_.conn(host_, "mac"));
  // The coroutine uses captures that live in the lambda object. That temporary lasts until the end
  // of the full statement, and run_sync blocks until the coroutine is done, so the references stay
  // valid.
  auto status = run_sync(rt_, [&]() -> awaitable<std::optional<std::uint32_t>> {
    auto ch = co_await c->open_channel();
    // The format writes the numbers without an exponent, giving f1 to f100050, and xargs splits
    // them over several touch commands to stay within the limit on argument length.
    std::string cmd = "cd '" + t("big") + "' && seq -f f%.0f 100050 | xargs touch";
    co_await ch->request_exec(cmd);
    std::optional<std::uint32_t> s;
    // Reading goes on until the channel ends, not just until the exit status. If no status
    // arrives, `s` stays empty and the assertion below fails.
    while (auto m = co_await ch->read())
      if (m->kind == conn::ChannelMsg::Kind::ExitStatus) s = m->exit_status;
    co_return s;
  }());
  ASSERT_EQ(status, 0u);
  auto t0 = std::chrono::steady_clock::now();
  auto counts = ok("fs_count", {{"lease", "mac"}, {"paths", {t("big")}}});
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The folder itself is one of the 100,000 entries, which leaves 99,999 for files; the last 51 of
  // the 100,050 are not counted.
  EXPECT_EQ(counts.dump(), "[99999,1]");
  // The time is printed for information and is not checked against a limit.
  std::printf("fs_count of 100,000 entries: %.1f s\n", took);
}

TEST_F(FilesBrowse, Delete) {
  // A tree with a link to a folder outside it, and a name that is not UTF-8.
  fs::create_directories(tree_ / "outside");
  write_file(tree_ / "outside" / "stays", "s");
  fs::create_directories(tree_ / "A" / "sub" / "deeper");
  write_file(tree_ / "A" / "f1", "1");
  write_file(tree_ / "A" / "sub" / "f2", "2");
  write_file(tree_ / "A" / "sub" / "bad\xff", "3");
  fs::create_symlink(tree_ / "outside", tree_ / "A" / "sub" / "link");
  // The seven are A, f1, sub, deeper, f2, the name that is not UTF-8, and the link. The link is
  // removed as an entry of its own, so what it points to stays.
  EXPECT_EQ(ok("fs_delete", {{"lease", "mac"}, {"paths", {t("A")}}}), 7);
  EXPECT_FALSE(fs::exists(tree_ / "A"));
  EXPECT_TRUE(fs::exists(tree_ / "outside" / "stays"));

  EXPECT_EQ(ok("fs_delete", {{"lease", "mac"}, {"paths", json::array()}}), 0);

  // The root refused when its turn comes: what went before it is gone, what follows stays.
  for (const char* root : {"/", ""}) {
    // Each round removes A, so it has to be made again for the next one.
    fs::create_directories(tree_ / "A" / "x");
    fs::create_directories(tree_ / "B");
    EXPECT_EQ(err("fs_delete", {{"lease", "mac"}, {"paths", {t("A"), root, t("B")}}}), "不能删除根目录");
    EXPECT_FALSE(fs::exists(tree_ / "A"));
    EXPECT_TRUE(fs::exists(tree_ / "B"));
  }

  // The same path twice: removed with the first, missing at the second.
  write_file(tree_ / "twice", "");
  EXPECT_EQ(err("fs_delete", {{"lease", "mac"}, {"paths", {t("twice"), t("twice")}}}),
            "文件操作失败：No such file: No such file");
  EXPECT_FALSE(fs::exists(tree_ / "twice"));
}

TEST_F(FilesBrowse, DeleteEndsAtAFileThatCannotBeRemoved) {
  // The device's user is root here: an immutable file is one it cannot remove.
  fs::create_directories(tree_ / "D");
  for (const char* f : {"f1", "f2", "f3", "f4"}) write_file(tree_ / "D" / f, "");
  std::string stuck = t("D/f2");
  // Setting the flag needs both the privilege and a file system that supports it; without either
  // the test is skipped before there is anything to undo.
  if (std::system(("chattr +i '" + stuck + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system has no immutable files";
  // Clears the flag when the test body ends, also after an early return. That comes before
  // TearDown, whose remove_all could not delete an immutable file.
  struct Unstick {
    std::string path;
    ~Unstick() { std::system(("chattr -i '" + path + "'").c_str()); }
  } unstick{stuck};
  // The server's order, from a listing of our own.
  std::vector<std::string> listed;
  // The order depends on the file system, so it is read through the app's own SFTP session instead
  // of being assumed.
  for (const auto& n : run_sync(rt_, [&]() -> awaitable<std::vector<files::SftpName>> {
         auto s = co_await app_.sftp(host_, "mac");
         co_return co_await s->list(t("D"));
       }()))
    if (n.raw != "." && n.raw != "..") listed.push_back(n.raw);
  std::string e = err("fs_delete", {{"lease", "mac"}, {"paths", {t("D")}}});
  EXPECT_EQ(e, "文件操作失败：Permission denied: Permission denied");
  // Taken last listed first: those listed after f2 went; f2, those before it and D stay.
  EXPECT_TRUE(fs::is_directory(tree_ / "D"));
  bool after = false;
  for (const auto& n : listed) {
    // The flag changes only after the check, so f2 itself is expected to exist. With the order f3,
    // f2, f1, f4, deletion takes f4 and f1, then fails at f2, and f3 is not reached.
    EXPECT_EQ(fs::exists(tree_ / "D" / n), !after) << n;
    if (n == "f2") after = true;
  }
}

TEST_F(FilesBrowse, AWaitingPasswordChangeOpensNoSftpSession) {
  const json lease = "pwchange";
  // The connection itself runs a command on the device; nothing may follow it.
  run_sync(rt_, app_.conn(host_, "pwchange"));
  std::size_t before = sessions("pwchange");
  ASSERT_GT(before, 0u);
  // Several arguments would be refused on their own: the folder name has slashes, and the path to
  // delete is the root. Getting PASSWORD_CHANGE for them shows that the waiting password change is
  // reported ahead of those errors.
  std::vector<std::pair<const char*, json>> calls = {
      {"fs_home", {{"lease", lease}}},
      {"fs_list", {{"lease", lease}, {"path", "/"}}},
      {"fs_mkdir", {{"lease", lease}, {"dir", t()}, {"name", "../bad/name"}}},
      {"fs_count", {{"lease", lease}, {"paths", {"/"}}}},
      {"fs_delete", {{"lease", lease}, {"paths", {"/"}}}},
  };
  for (auto& [name, args] : calls) EXPECT_EQ(err(name, args), "PASSWORD_CHANGE") << name;
  // Sessions of any kind are counted, so a plain command run on the device would show up as well
  // as an SFTP session.
  EXPECT_EQ(sessions("pwchange"), before);
}

TEST_F(FilesBrowse, CommandsOfALeaseShareOneSession) {
  fs::create_directories(tree_ / "d" / "e");
  ok("fs_home", {{"lease", "mac"}});
  // An absolute number, so the log must hold no SFTP session from before this test.
  ASSERT_EQ(sftp_sessions(), 1u);
  std::vector<std::future<Outcome>> running;
  // Starts a command without waiting for it. The promise is shared with the callback because it
  // has to outlive this lambda's call.
  auto start = [&](std::string_view name, json args) {
    auto p = std::make_shared<std::promise<Outcome>>();
    running.push_back(p->get_future());
    dispatch(app_, host_, name, std::move(args), [p](Outcome o) { p->set_value(std::move(o)); });
  };
  start("fs_list", {{"lease", "mac"}, {"path", t()}});
  start("fs_list", {{"lease", "mac"}, {"path", t("d")}});
  start("fs_count", {{"lease", "mac"}, {"paths", {t()}}});
  start("fs_mkdir", {{"lease", "mac"}, {"dir", t("d")}, {"name", "new"}});
  // Only success is checked: the new folder is made while the count and the listings run, so their
  // results may or may not include it.
  for (auto& r : running) EXPECT_TRUE(r.get().ok);
  EXPECT_EQ(sftp_sessions(), 1u);
}

TEST_F(FilesBrowse, ASessionLivesAsLongAsItsConnection) {
  auto first = run_sync(rt_, app_.sftp(host_, "mac"));
  EXPECT_EQ(first->timeout(), std::chrono::seconds(60));
  EXPECT_EQ(run_sync(rt_, app_.sftp(host_, "mac")), first);
  // The test gives up its own reference before the disconnect; otherwise `old` could not expire,
  // whatever the app did.
  std::weak_ptr<files::SftpSession> old = first;
  first.reset();

  // A disconnect drops it with the connection; the next call opens another.
  ok("disconnect", {{"lease", "mac"}});
  EXPECT_TRUE(old.expired());
  auto second = run_sync(rt_, app_.sftp(host_, "mac"));
  EXPECT_FALSE(second->is_closed());
  EXPECT_EQ(sftp_sessions(), 2u);

  // A connection that App::conn replaces takes its session along.
  lab::http(port_, "POST", "/_lab/lease", json{{"id", "brief"}, {"validity", "-1m:+100s"}});
  auto a = run_sync(rt_, app_.sftp(host_, "brief"));
  auto b = run_sync(rt_, app_.sftp(host_, "brief"));
  // `a` is still held while `b` is opened, so different pointers do mean different sessions, not
  // an address used again.
  EXPECT_NE(a, b);
  // Two from the disconnect part above and one each for `a` and `b`.
  EXPECT_EQ(sftp_sessions(), 4u);
}

TEST_F(FilesBrowse, ASessionOpenedWhileTheConnectionWentIsNotKept) {
  auto kp = conn::key_pair_from_seed(conn::random_seed());
  // A connection made without the app, so that it can be put in the entry's place below.
  std::shared_ptr<conn::Conn> other =
      run_sync(rt_, conn::connect_session(lab_->grant(kp.public_text), std::move(kp.private_key)));
  // While the session is being opened (the device held silent), the entry is removed, or holds
  // another connection.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "removed");
    // Each round starts with a fresh connection that has no session yet. Otherwise the call below
    // could return a session already there and would not wait on the silent device.
    ok("disconnect", {{"lease", "mac"}});
    run_sync(rt_, app_.conn(host_, "mac"));
    lab_->freeze_gateway(true);
    const std::string lease = "mac";  // outlives the call
    auto opening = boost::asio::co_spawn(rt_.executor(), app_.sftp(host_, lease), boost::asio::use_future);
    // Gives the opening time to reach the silent device before the entry is changed under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The device stays silent until this has finished, so the lock on `conns` must be free while a
    // session is being opened. If the opening held it, this step would have to wait for it.
    run_sync(rt_, [&]() -> awaitable<void> {
      auto conns = co_await app_.conns.lock();
      if (replace)
        (*conns)["mac"] = Live{other, nullptr};
      else
        conns->erase("mac");
    }());
    lab_->freeze_gateway(false);
    auto s = opening.get();
    // The caller still gets a working session, although the app does not keep it.
    EXPECT_FALSE(s->is_closed());
    auto kept = run_sync(rt_, [&]() -> awaitable<std::optional<Live>> {
      auto conns = co_await app_.conns.lock();
      auto it = conns->find("mac");
      std::optional<Live> out;
      if (it != conns->end()) out = it->second;
      co_return out;
    }());
    if (replace) {
      ASSERT_TRUE(kept);
      // The new connection's entry stays untouched: the late session belongs to the earlier
      // connection and must not be attached to this one.
      EXPECT_EQ(kept->conn, other);
      EXPECT_EQ(kept->sftp, nullptr);
    } else {
      // The late session must not bring a removed entry back.
      EXPECT_FALSE(kept);
    }
  }
}

// The device's sftp-server of the browsing session ends: the next command opens a new session.
TEST_F(FilesBrowse, ASessionWhoseServerEndedIsReplaced) {
  fs::create_directories(tree_ / "d");
  ok("fs_list", {{"lease", "mac"}, {"path", t()}});
  auto first = run_sync(rt_, app_.sftp(host_, "mac"));
  std::vector<pid_t> servers = sftp_servers(*lab_);
  // Exactly one, so the process killed next is certain to serve `first`.
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  // The closing is noticed some time after the kill, so this polls for up to 5 seconds (100 times
  // 50 ms).
  for (int i = 0; i < 100 && !first->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(first->is_closed());

  // The first command after the loss must succeed by itself, without an error that the user would
  // have to answer by trying again.
  EXPECT_EQ(names(list(t())), std::vector<std::string>{"d"});
  auto second = run_sync(rt_, app_.sftp(host_, "mac"));
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->is_closed());
  EXPECT_EQ(sftp_sessions(), 2u);
}

}  // namespace
}  // namespace quorvel
