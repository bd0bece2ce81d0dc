// Transfers through the dispatcher against the device lab (its sshd runs on this machine as the
// current user, so "remote" folders are temporary folders here too).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "auth/tokens.hpp"
#include "lab/device_lab.hpp"
#include "lab/portal.hpp"
#include "support/recording_host.hpp"
#include "util/base64.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Records every event with the time it arrived; `hook` sees each one as it arrives.
class EventHost : public testing::RecordingHost {
 public:
  struct Event {
    Clock::time_point at;
    std::string name;
    ojson payload;
  };
  void emit(std::string_view event, ojson payload) override {
    std::function<void(const Event&)> h;
    Event e{Clock::now(), std::string(event), std::move(payload)};
    {
      std::lock_guard lk(m_);
      log_.push_back(e);
      h = hook;
    }
    cv_.notify_all();
    if (h) h(e);
  }
  // Terminal output: recorded like any event, and taken at once.
  void emit_output(std::string_view event, ojson payload, std::function<void()> taken) override {
    emit(event, std::move(payload));
    taken();
  }
  std::vector<Event> of(const std::string& id) {
    std::lock_guard lk(m_);
    std::vector<Event> out;
    for (auto& e : log_)
      if (e.payload.is_object() && e.payload.value("id", "") == id) out.push_back(e);
    return out;
  }
  // The "transfer-done" payloads of `id` once there are `count` of them.
  std::vector<ojson> wait_done(const std::string& id, std::size_t count = 1, Clock::duration limit = 120s) {
    std::unique_lock lk(m_);
    std::vector<ojson> done;
    cv_.wait_for(lk, limit, [&] {
      done.clear();
      for (auto& e : log_)
        if (e.name == "transfer-done" && e.payload["id"] == id) done.push_back(e.payload);
      return done.size() >= count;
    });
    return done;
  }
  void set_hook(std::function<void(const Event&)> h) {
    std::lock_guard lk(m_);
    hook = std::move(h);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> log_;
  std::function<void(const Event&)> hook;
};

std::string sha256_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  SHA256_CTX c;
  SHA256_Init(&c);
  std::vector<char> buf(1 << 16);
  while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0)
    SHA256_Update(&c, buf.data(), static_cast<std::size_t>(f.gcount()));
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256_Final(d, &c);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// relative path -> "d" for a folder, the content's SHA-256 for a file, "?" for anything else.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    auto st = it->symlink_status();
    out[rel] = fs::is_directory(st) ? "d" : fs::is_regular_file(st) ? sha256_of(it->path()) : "?";
  }
  return out;
}

void write_random(const fs::path& p, std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::ofstream f(p, std::ios::binary);
  std::vector<std::uint64_t> block(8192);
  for (std::size_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    std::size_t n = std::min(size - done, block.size() * 8);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class TransferLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = new lab::DeviceLab(); }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(lab_->portal_port(), 0);
    port_ = static_cast<unsigned short>(lab_->portal_port());
    dir_ = fs::temp_directory_path() / ("quorvel-transfer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    fs::create_directories(local_ = dir_ / "local");
    fs::create_directories(remote_ = dir_ / "remote");
    std::string address = "http://127.0.0.1:" + std::to_string(port_);
    std::ofstream(dir_ / "config" / "portal.txt") << address;
    host_.set_config_dir(dir_ / "config");
    auto tokens = lab::http(port_, "POST", "/_test/tokens").json();
    host_.keychain().set(auth::kKeychainService, address, tokens["refresh_token"]);
  }
  void TearDown() override {
    host_.set_hook({});
    testing::run_sync(rt_, app_.disconnect_all());
    fs::remove_all(dir_);
  }

  Outcome call(const std::string& name, nlohmann::json args) {
    std::promise<Outcome> p;
    auto f = p.get_future();
    EXPECT_TRUE(dispatch(app_, host_, name, std::move(args), [&p](Outcome o) { p.set_value(std::move(o)); }));
    return f.get();
  }
  Outcome start(const std::string& id, const std::string& direction, std::vector<std::string> sources,
                const fs::path& target, const std::string& lease = "mac") {
    return call("transfer_start", {{"id", id},
                                   {"lease", lease},
                                   {"direction", direction},
                                   {"sources", sources},
                                   {"target", target.string()}});
  }
  // Starts a transfer and waits for its end; its "transfer-done".
  ojson run(const std::string& id, const std::string& direction, std::vector<std::string> sources,
            const fs::path& target, const std::string& lease = "mac") {
    Outcome o = start(id, direction, std::move(sources), target, lease);
    EXPECT_TRUE(o.ok) << o.value.dump();
    EXPECT_EQ(o.value, nullptr);
    auto done = host_.wait_done(id);
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? ojson() : done[0];
  }
  // The entries left in `transfers` once the ended tasks had a moment to remove theirs (they
  // do so after "transfer-done").
  std::size_t running(std::size_t expect = 0) {
    std::size_t n = 0;
    for (int i = 0; i < 500 && (n = entries()) != expect; ++i) std::this_thread::sleep_for(20ms);
    return n;
  }
  std::size_t entries() {
    return testing::run_sync(rt_, [&]() -> awaitable<std::size_t> {
      auto t = co_await app_.transfers.lock();
      co_return t->size();
    }());
  }

  // Checks the event rules of one finished transfer: the totals first with an empty file
  // name, unforced events more than 200 ms apart, one event per finished file, nothing after
  // the end.
  void check_events(const std::string& id, std::uint64_t files, std::uint64_t bytes) {
    auto ev = host_.of(id);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].name, "transfer-progress");
    EXPECT_EQ(ev[0].payload["file"], "");
    EXPECT_EQ(ev[0].payload["totalFiles"], files);
    EXPECT_EQ(ev[0].payload["totalBytes"], bytes);
    EXPECT_EQ(ev[0].payload["doneBytes"], 0);
    EXPECT_EQ(ev.back().name, "transfer-done");
    std::uint64_t finished = 0;
    for (std::size_t i = 1; i + 1 < ev.size(); ++i) {
      ASSERT_EQ(ev[i].name, "transfer-progress");
      std::uint64_t df = ev[i].payload["doneFiles"];
      if (df == finished + 1) {
        finished = df;  // forced: one per file
      } else {
        EXPECT_EQ(df, finished);
        EXPECT_GT(ev[i].at - ev[i - 1].at, 190ms) << "unforced event too early";
      }
    }
    EXPECT_EQ(finished, files);
  }

  static lab::DeviceLab* lab_;
  unsigned short port_ = 0;
  fs::path dir_, local_, remote_;
  EventHost host_;
  Runtime rt_{4};
  App app_{rt_};
};
lab::DeviceLab* TransferLab::lab_ = nullptr;

// The lease of the device whose SFTP sessions move at the pace the test sets (DeviceLab::pace),
// so that a large transfer is still running when the test needs it to; the pace is lifted when
// the test ends, however it ends.
class Paced {
 public:
  Paced(unsigned short portal, const lab::DeviceLab& lab, std::uint64_t bytes_per_second) : lab_(lab) {
    lab::http(portal, "POST", "/_lab/lease", nlohmann::json{{"id", "paced"}, {"device", "paced"}});
    lab_.pace(bytes_per_second);
  }
  Paced(const Paced&) = delete;
  Paced& operator=(const Paced&) = delete;
  ~Paced() { lift(); }
  void lift() { lab_.pace(0); }

 private:
  const lab::DeviceLab& lab_;
};

TEST_F(TransferLab, TreesBothWays) {
  fs::path src = local_ / "tree";
  fs::create_directories(src / "a/b/c");
  fs::create_directories(src / "empty");
  write_text(src / "empty-file", "");
  write_text(src / ".hidden", "h");
  write_text(src / "a/.dot", "dot");
  write_text(src / "a/b/c/deep.txt", "deep");
  write_random(src / "a/big.bin", 64 << 20, 1);
  write_text(src / "bad\xfe\xffname", "odd");
  fs::create_symlink("a/b/c/deep.txt", src / "link");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);

  auto up = run("t-up", "upload", {src.string()}, remote_);
  EXPECT_EQ(up.dump(), R"({"id":"t-up","error":null,"cancelled":false,"files":6})");
  check_events("t-up", 6, (64 << 20) + 1 + 3 + 4 + 3);
  auto expect = tree_of(src);
  expect.erase("link");
  expect.erase("fifo");
  expect["bad\uFFFD\uFFFDname"] = expect["bad\xfe\xffname"];
  expect.erase("bad\xfe\xffname");
  EXPECT_EQ(tree_of(remote_ / "tree"), expect);

  // Back again: a link and a FIFO on the device are skipped too.
  fs::create_symlink("deep.txt", remote_ / "tree/a/b/c/link");
  ASSERT_EQ(::mkfifo((remote_ / "tree/a/fifo").c_str(), 0600), 0);
  fs::path back = dir_ / "back";
  fs::create_directories(back);
  auto down = run("t-down", "download", {(remote_ / "tree").string()}, back);
  EXPECT_EQ(down.dump(), R"({"id":"t-down","error":null,"cancelled":false,"files":6})");
  check_events("t-down", 6, (64 << 20) + 1 + 3 + 4 + 3);
  EXPECT_EQ(tree_of(back / "tree"), expect);
  EXPECT_EQ(running(), 0u);
}

TEST_F(TransferLab, UploadOverwritesAndReusesDownloadNeverReplaces) {
  // Upload: an existing longer file ends with exactly the new content; an existing folder is
  // reused and what else is in it stays.
  fs::create_directories(local_ / "docs/a");
  write_text(local_ / "docs/b.txt", "new");
  write_text(local_ / "docs/a/c.txt", "c");
  fs::create_directories(remote_ / "docs");
  write_text(remote_ / "docs/b.txt", "a much longer old content");
  write_text(remote_ / "docs/keep.txt", "keep");
  auto up = run("u", "upload", {(local_ / "docs").string()}, remote_.string() + "/");
  EXPECT_EQ(up["error"], nullptr);
  EXPECT_EQ(slurp(remote_ / "docs/b.txt"), "new");
  EXPECT_EQ(slurp(remote_ / "docs/keep.txt"), "keep");
  EXPECT_EQ(slurp(remote_ / "docs/a/c.txt"), "c");
  std::vector<std::string> order;
  for (auto& e : host_.of("u"))
    if (e.name == "transfer-progress" && !e.payload["file"].get<std::string>().empty())
      order.push_back(e.payload["file"]);
  EXPECT_EQ(order, (std::vector<std::string>{"docs/a/c.txt", "docs/b.txt"}));

  // Download: taken names give " (n)", a folder gets a free name as a whole, a link or a
  // partial file at a name counts as taken; nothing that was there is touched.
  write_text(remote_ / "report.pdf", "report");
  write_text(local_ / "report.pdf", "mine");
  write_text(local_ / "report (1).pdf", "mine 1");
  fs::create_symlink("/nonexistent", local_ / "report (2).pdf");
  write_text(local_ / "report (3).pdf.quorvel-part", "someone's partial");
  fs::create_directories(local_ / "docs-dl");
  auto down = run("d", "download", {(remote_ / "report.pdf").string(), (remote_ / "docs").string()}, local_);
  EXPECT_EQ(down["error"], nullptr);
  EXPECT_EQ(slurp(local_ / "report (4).pdf"), "report");
  EXPECT_EQ(slurp(local_ / "report.pdf"), "mine");
  EXPECT_EQ(slurp(local_ / "report (3).pdf.quorvel-part"), "someone's partial");
  EXPECT_TRUE(fs::is_symlink(local_ / "report (2).pdf"));
  EXPECT_EQ(slurp(local_ / "docs (1)/keep.txt"), "keep");
  EXPECT_EQ(slurp(local_ / "docs/b.txt"), "new");  // the local original, untouched
  EXPECT_FALSE(fs::exists(local_ / "docs/keep.txt"));
  std::vector<std::string> leftovers;
  for (auto& e : fs::recursive_directory_iterator(local_))
    if (e.path().extension() == ".quorvel-part") leftovers.push_back(e.path().filename());
  EXPECT_EQ(leftovers, std::vector<std::string>{"report (3).pdf.quorvel-part"});
}

TEST_F(TransferLab, RefusalsAndUnknownDirections) {
  // Before anything else, even for a lease that does not exist.
  Outcome empty = call("transfer_start", {{"id", "e"}, {"lease", "nope"}, {"direction", "upload"},
                                          {"sources", nlohmann::json::array()}, {"target", "/"}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, "没有选择文件");

  struct Case {
    std::string direction;
    std::vector<std::string> sources;
    std::string error;
  };
  std::vector<Case> cases = {
      {"Upload", {"/x"}, "未知的传输方向"},
      {"", {"/x"}, "未知的传输方向"},
      {"upload", {"/"}, "无效的路径"},
      {"upload", {(local_ / "missing").string()}, "No such file or directory (os error 2)"},
      {"download", {remote_.string() + "/"}, "无效的名称："},
      {"download", {remote_.string() + "/.."}, "无效的名称：.."},
      {"download", {(remote_ / "missing").string()}, "文件操作失败：No such file: No such file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction + " " + c.sources[0]);
    std::string id = "r" + std::to_string(n++);
    auto done = run(id, c.direction, c.sources, c.direction == "download" ? local_ : remote_);
    EXPECT_EQ(done["error"], c.error);
    EXPECT_EQ(done["cancelled"], false);
    EXPECT_EQ(done["files"], 0);
    auto ev = host_.of(id);
    EXPECT_EQ(ev.size(), 1u) << "no progress before a failed listing";
  }
  // A local target that cannot hold files: the copy's I/O failure, no partial file anywhere.
  write_text(remote_ / "f.txt", "f");
  write_text(local_ / "not-a-folder", "");
  auto done = run("w", "download", {(remote_ / "f.txt").string()}, local_ / "not-a-folder");
  EXPECT_EQ(done["error"], "Not a directory (os error 20)");
  // Cancelling an id nobody uses.
  Outcome c = call("transfer_cancel", {{"id", "never"}});
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.value, nullptr);
  EXPECT_EQ(running(), 0u);
}

TEST_F(TransferLab, CancelMidFileBothWays) {
  // 8 MiB a second each way for each session: the cancel comes long before the end.
  Paced paced(port_, *lab_, 8 << 20);
  write_random(local_ / "big.bin", 256 << 20, 2);
  write_random(remote_ / "big.bin", 256 << 20, 3);
  for (std::string direction : {"upload", "download"}) {
    SCOPED_TRACE(direction);
    std::string id = "c-" + direction;
    bool up = direction == "upload";
    fs::path target = up ? remote_ / "in" : local_ / "in";
    fs::create_directories(target);
    // Cancel at the first event that shows data moved.
    host_.set_hook([&, id](const EventHost::Event& e) {
      if (e.name == "transfer-progress" && e.payload["id"] == id && e.payload["doneBytes"] > 0)
        std::thread([this, id] { call("transfer_cancel", {{"id", id}}); }).detach();
    });
    auto done = run(id, direction, {((up ? local_ : remote_) / "big.bin").string()}, target, "paced");
    host_.set_hook({});
    EXPECT_EQ(done.dump(), R"({"id":")" + id + R"(","error":null,"cancelled":true,"files":0})");
    if (up) {
      ASSERT_TRUE(fs::exists(target / "big.bin"));
      EXPECT_LT(fs::file_size(target / "big.bin"), 256u << 20);
    } else {
      EXPECT_TRUE(fs::is_empty(target)) << "no partial file, no final file";
    }
  }
  EXPECT_EQ(running(), 0u);
}

TEST_F(TransferLab, SameIdTwiceAndATunnelCut) {
  // Two transfers under one id: each ends once; the first to end leaves the second's entry,
  // so a cancel still reaches the second.
  write_random(remote_ / "small.bin", 16 << 20, 4);
  { std::ofstream(remote_ / "sparse.bin"); }
  ASSERT_EQ(::truncate((remote_ / "sparse.bin").c_str(), 4LL << 30), 0);
  fs::create_directories(local_ / "one");
  fs::create_directories(local_ / "two");
  EXPECT_TRUE(start("same", "download", {(remote_ / "small.bin").string()}, local_ / "one").ok);
  EXPECT_TRUE(start("same", "download", {(remote_ / "sparse.bin").string()}, local_ / "two").ok);
  auto first = host_.wait_done("same", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["files"], 1);
  EXPECT_EQ(running(1), 1u);
  std::this_thread::sleep_for(800ms);  // the big one now reads through its further sessions too
  call("transfer_cancel", {{"id", "same"}});
  auto both = host_.wait_done("same", 2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["cancelled"], true);
  EXPECT_TRUE(fs::is_empty(local_ / "two"));

  // The tunnel breaks mid-file: one end event with an error, no partial file left.
  fs::create_directories(local_ / "three");
  host_.set_hook([&](const EventHost::Event& e) {
    if (e.name == "transfer-progress" && e.payload["id"] == "cut" && e.payload["doneBytes"] > 0)
      std::thread([] { lab_->cut_tunnels(); }).detach();
  });
  auto cut = run("cut", "download", {(remote_ / "sparse.bin").string()}, local_ / "three");
  host_.set_hook({});
  EXPECT_EQ(cut["cancelled"], false);
  ASSERT_TRUE(cut["error"].is_string());
  EXPECT_FALSE(cut["error"].get<std::string>().empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host_.of("cut").back().name, "transfer-done");
  EXPECT_EQ(host_.wait_done("cut", 1).size(), 1u);
  EXPECT_TRUE(fs::is_empty(local_ / "three"));
  EXPECT_EQ(running(), 0u);
}

TEST_F(TransferLab, TwoTransfersAndAListingAtOnce) {
  // 8 MiB a second each way for each session until the listing is back: the transfers take
  // seconds, a listing that waited for them would come back after them.
  Paced paced(port_, *lab_, 8 << 20);
  write_random(local_ / "up.bin", 64 << 20, 5);
  write_random(remote_ / "down.bin", 64 << 20, 6);
  fs::create_directories(remote_ / "up");
  // The browser's own session is open before the transfers start: the listing below must not
  // wait for them, only for its answer.
  ASSERT_TRUE(call("fs_home", {{"lease", "paced"}}).ok);
  Outcome p1 = start("p1", "upload", {(local_ / "up.bin").string()}, remote_ / "up", "paced");
  ASSERT_TRUE(p1.ok) << p1.value.dump();
  Outcome p2 = start("p2", "download", {(remote_ / "down.bin").string()}, local_, "paced");
  ASSERT_TRUE(p2.ok) << p2.value.dump();
  // The file browser is answered meanwhile, on its own session.
  Outcome list = call("fs_list", {{"lease", "paced"}, {"path", remote_.string()}});
  EXPECT_TRUE(list.ok) << list.value.dump();
  auto ended = [&](const std::string& id) {
    auto ev = host_.of(id);
    return !ev.empty() && ev.back().name == "transfer-done";
  };
  EXPECT_FALSE(ended("p1") || ended("p2")) << "the listing waited for a transfer";
  paced.lift();
  auto done1 = host_.wait_done("p1"), done2 = host_.wait_done("p2");
  ASSERT_EQ(done1.size(), 1u);
  ASSERT_EQ(done2.size(), 1u);
  EXPECT_EQ(done1[0]["error"], nullptr);
  EXPECT_EQ(done2[0]["error"], nullptr);
  EXPECT_EQ(sha256_of(remote_ / "up/up.bin"), sha256_of(local_ / "up.bin"));
  EXPECT_EQ(sha256_of(local_ / "down.bin"), sha256_of(remote_ / "down.bin"));
}

// A name that is not valid UTF-8 lists with U+FFFD like a valid name that holds U+FFFD; each
// row still reaches its own file, and only that one, for counting, download and deletion.
TEST_F(TransferLab, AnUndecodableNameAddressesItsOwnFile) {
  const std::string undecodable = "a\xff", lookalike = "a\uFFFD";
  write_text(remote_ / undecodable, "first");
  write_text(remote_ / lookalike, "second");
  fs::create_directories(remote_ / "d\xfe" / "in");
  write_text(remote_ / "d\xfe" / "in" / "f", "inner");

  auto listing = [&](const fs::path& folder) {
    Outcome o = call("fs_list", {{"lease", "mac"}, {"path", folder.string()}});
    EXPECT_TRUE(o.ok) << o.value.dump();
    return o.value;
  };
  ojson rows = listing(remote_);
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  // What the page sends back for a row: its raw path when it has one.
  auto address = [](const ojson& row) {
    bool raw = row.contains("rawPath") && !row["rawPath"].is_null();
    return raw ? row["rawPath"].get<std::string>() : row["path"].get<std::string>();
  };
  const ojson* bad = nullptr;
  const ojson* good = nullptr;
  const ojson* folder = nullptr;
  for (const auto& r : rows) {
    if (r["isDir"] == true) folder = &r;
    else if (!r.contains("rawPath") || r["rawPath"].is_null()) good = &r;
    else bad = &r;
  }
  ASSERT_TRUE(bad && good && folder) << rows.dump();
  EXPECT_EQ((*bad)["name"], lookalike);
  EXPECT_EQ((*bad)["path"], (remote_ / lookalike).string());
  EXPECT_EQ((*good)["path"], (remote_ / lookalike).string());
  EXPECT_NE(address(*bad), address(*good));

  // The folder of an undecodable name lists its entries through its address; theirs follow.
  ojson inside = listing(address(*folder));
  ASSERT_EQ(inside.size(), 1u) << inside.dump();
  EXPECT_EQ(inside[0]["path"], (remote_ / "d\uFFFD" / "in").string());
  Outcome counted = call("fs_count", {{"lease", "mac"}, {"paths", {address(*folder), address(inside[0])}}});
  ASSERT_TRUE(counted.ok) << counted.value.dump();
  EXPECT_EQ(counted.value.dump(), "[2,3]");

  ojson done = run("raw", "download", {address(*bad)}, local_);
  EXPECT_TRUE(done["error"].is_null()) << done.dump();
  EXPECT_EQ(slurp(local_ / undecodable), "first");
  EXPECT_FALSE(fs::exists(local_ / lookalike));

  Outcome removed = call("fs_delete", {{"lease", "mac"}, {"paths", {address(*bad)}}});
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  EXPECT_EQ(removed.value, 1);
  EXPECT_FALSE(fs::exists(remote_ / undecodable));
  EXPECT_EQ(slurp(remote_ / lookalike), "second");

  // Only what the core hands out is an address: a made-up one is refused before it is used.
  Outcome made_up = call("fs_delete", {{"lease", "mac"}, {"paths", {std::string(1, '\0') + "!!"}}});
  EXPECT_FALSE(made_up.ok);
  EXPECT_EQ(made_up.value, "无效的路径");
  EXPECT_EQ(slurp(remote_ / lookalike), "second");
}

TEST_F(TransferLab, ALocalFolderWithoutWritePermission) {
  write_text(remote_ / "f.txt", "f");
  fs::path locked = local_ / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  // Root writes anywhere: there the folder is made immutable instead.
  if (::geteuid() == 0 && std::system(("chattr +i '" + locked.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "running as root on a file system without immutable folders";
  struct Unlock {
    fs::path p;
    ~Unlock() {
      if (::geteuid() == 0) std::system(("chattr -i '" + p.string() + "'").c_str());
      fs::permissions(p, fs::perms::owner_all);
    }
  } unlock{locked};
  auto done = run("locked", "download", {(remote_ / "f.txt").string()}, locked);
  ASSERT_TRUE(done["error"].is_string());
  std::string error = done["error"];
  EXPECT_TRUE(error == "Permission denied (os error 13)" || error == "Operation not permitted (os error 1)") << error;
  EXPECT_EQ(done["cancelled"], false);
  EXPECT_EQ(done["files"], 0);
  EXPECT_TRUE(fs::is_empty(locked));
}

// OpenSSH allows 10 sessions per connection. Large downloads read through a few more sessions
// than their own, and those are the connection's to take back: terminals opened while two large
// downloads run, and a third transfer, all get their channels, and the downloads end whole.
TEST_F(TransferLab, LargeDownloadsLeaveTheUsersTerminalsAndTransfersTheirChannels) {
  // 4 MiB a second for each session: the downloads take far longer than what is tried meanwhile.
  Paced paced(port_, *lab_, 4 << 20);
  write_random(remote_ / "a.bin", 256 << 20, 11);
  write_random(remote_ / "b.bin", 256 << 20, 12);
  write_random(remote_ / "c.bin", 1 << 20, 13);
  std::mutex m;
  std::map<std::string, std::uint64_t> done_bytes;
  host_.set_hook([&](const EventHost::Event& e) {
    if (e.name != "transfer-progress") return;
    std::lock_guard lk(m);
    done_bytes[e.payload["id"].get<std::string>()] = e.payload["doneBytes"].get<std::uint64_t>();
  });
  fs::create_directories(local_ / "a");
  fs::create_directories(local_ / "b");
  fs::create_directories(local_ / "c");
  ASSERT_TRUE(start("big-a", "download", {(remote_ / "a.bin").string()}, local_ / "a", "paced").ok);
  ASSERT_TRUE(start("big-b", "download", {(remote_ / "b.bin").string()}, local_ / "b", "paced").ok);
  // Both are well into their files: their further sessions have joined.
  auto under_way = [&] {
    std::lock_guard lk(m);
    return done_bytes["big-a"] >= (8u << 20) && done_bytes["big-b"] >= (8u << 20);
  };
  for (auto end = Clock::now() + 60s; !under_way() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(under_way());
  EXPECT_TRUE(host_.wait_done("big-a", 1, 0s).empty() && host_.wait_done("big-b", 1, 0s).empty())
      << "a download ended before the terminals were tried";

  std::vector<std::uint32_t> terms;
  for (int i = 0; i < 6; ++i) {
    Outcome o = call("term_open", {{"lease", "paced"}, {"cols", 80}, {"rows", 24}});
    EXPECT_TRUE(o.ok) << "terminal " << i + 1 << ": " << o.value.dump();
    if (o.ok) terms.push_back(o.value.get<std::uint32_t>());
  }
  ojson third = run("small", "download", {(remote_ / "c.bin").string()}, local_ / "c", "paced");
  EXPECT_EQ(third["error"], nullptr) << third.dump();
  EXPECT_TRUE(host_.wait_done("big-a", 1, 0s).empty() && host_.wait_done("big-b", 1, 0s).empty())
      << "a download ended before the third transfer";
  paced.lift();

  for (const char* id : {"big-a", "big-b"}) {
    auto done = host_.wait_done(id);
    ASSERT_EQ(done.size(), 1u) << id;
    EXPECT_EQ(done[0]["error"], nullptr) << done[0].dump();
  }
  host_.set_hook({});
  EXPECT_EQ(sha256_of(local_ / "a" / "a.bin"), sha256_of(remote_ / "a.bin"));
  EXPECT_EQ(sha256_of(local_ / "b" / "b.bin"), sha256_of(remote_ / "b.bin"));
  EXPECT_EQ(sha256_of(local_ / "c" / "c.bin"), sha256_of(remote_ / "c.bin"));
  for (std::uint32_t id : terms) call("term_close", {{"id", id}});
}

TEST_F(TransferLab, ATerminalAnswersQuicklyWhileABigFileMoves) {
  // 8 MiB a second for each session until the terminal has been tried: the file keeps moving
  // for seconds, however fast this machine is.
  Paced paced(port_, *lab_, 8 << 20);
  Outcome term = call("term_open", {{"lease", "paced"}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(term.ok) << term.value.dump();
  const auto tid = term.value.get<std::uint32_t>();
  // What the terminal printed, collected as it arrives.
  std::mutex m;
  std::condition_variable cv;
  std::string printed;
  host_.set_hook([&](const EventHost::Event& e) {
    if (e.name != "term-data" || e.payload["id"] != tid) return;
    std::lock_guard lk(m);
    printed += *base64::decode(e.payload["data"].get<std::string>());
    cv.notify_all();
  });
  auto wait_printed = [&](const std::string& text, Clock::duration limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return printed.find(text) != std::string::npos; });
  };
  auto type = [&](const std::string& text) { EXPECT_TRUE(call("term_write", {{"id", tid}, {"data", text}}).ok); };
  // What is typed comes straight back from cat, a byte at a time.
  type("stty raw -echo; echo CA''T; exec cat -u\n");
  ASSERT_TRUE(wait_printed("CAT", 10s)) << printed;

  write_random(remote_ / "big.bin", 256 << 20, 7);
  ASSERT_TRUE(start("bulk", "download", {(remote_ / "big.bin").string()}, local_, "paced").ok);
  // Each keystroke's echo must come back while the file moves: a terminal queued behind the
  // transfer would wait for its end. How quickly it comes back is the benchmarks' business; here
  // only a bound that a busy machine cannot reach but a stalled terminal would.
  int round_trips = 0;
  for (; host_.wait_done("bulk", 1, 0s).empty(); ++round_trips) {
    if (round_trips == 5) paced.lift();  // the rest at full speed
    std::string key = "k" + std::to_string(round_trips) + ";";
    type(key);
    ASSERT_TRUE(wait_printed(key, 10s)) << key;
    std::this_thread::sleep_for(20ms);
  }
  host_.set_hook({});
  EXPECT_EQ(host_.wait_done("bulk")[0]["error"], nullptr);
  EXPECT_EQ(sha256_of(local_ / "big.bin"), sha256_of(remote_ / "big.bin"));
  ASSERT_GE(round_trips, 5) << "the transfer ended before the terminal was tried";
  call("term_close", {{"id", tid}});
}

}  // namespace
}  // namespace quorvel
