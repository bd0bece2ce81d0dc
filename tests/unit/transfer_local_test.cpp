// The local side of whole transfers while the local folders change under them, and remote names
// that cannot be local names: downloads and uploads against a real sftp-server in a scratch
// folder, and against a scripted server for names no real server lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error/app_error.hpp"
#include "files/local.hpp"
#include "files/sftp_pipe.hpp"
#include "files/transfer.hpp"
#include "sftp_peer.hpp"
#include "support/recording_host.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
namespace wire = files::sftp_wire;
using files::SftpSession;
using files::Transfer;
using testing::run_sync;
using testing::ScratchDir;
using namespace std::chrono_literals;

void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// relative path -> "d" for a folder, "-> target" for a link, the content for a file.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    auto st = it->symlink_status();
    out[rel] = fs::is_symlink(st)     ? "-> " + fs::read_symlink(it->path()).string()
               : fs::is_directory(st) ? "d"
                                      : slurp(it->path());
  }
  return out;
}

// Records events and lets the test act on the transfer's thread as each one is emitted.
class HookHost : public testing::RecordingHost {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    if (hook) hook(std::string(event), payload);
    RecordingHost::emit(event, std::move(payload));
  }
  std::function<void(const std::string&, const nlohmann::ordered_json&)> hook;
};

struct TransferRun {
  Runtime rt{2, 2};
  HookHost host;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  Transfer t{host, "t1", flag, rt.blocking()};

  // Runs `op` to its end; when it has not ended after a minute, raises the flag and fails.
  std::optional<AppError> run(awaitable<void> op, std::function<void()> unblock = {}) {
    auto fut = asio::co_spawn(rt.executor(), std::move(op), asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the transfer did not end";
      flag->store(true);
      if (unblock) unblock();
    }
    try {
      fut.get();
    } catch (const AppError& e) {
      return e;
    }
    return std::nullopt;
  }
};

// A real sftp-server on this machine, in its own scratch folder.
struct RealServer {
  explicit RealServer(Runtime& rt) {
    auto [c, stream] = files::ChildProcess::spawn(rt.executor(), {testing::kSftpServer, "-d", remote.path().string()});
    child = std::move(c);
    session = run_sync(rt, SftpSession::start(std::move(stream)));
    session->set_timeout(30s);
  }
  ScratchDir remote;
  files::ChildProcess child;
  std::unique_ptr<SftpSession> session;
};

TEST(TransferLocal, DownloadsWriteOnlyIntoTheFoldersTheyMade) {
  TransferRun r;
  RealServer srv(r.rt);
  ScratchDir local, elsewhere;
  const fs::path R = srv.remote.path(), T = local.path() / "target";
  fs::create_directories(R / "docs/sub");
  write_text(R / "docs/a.txt", "A");
  write_text(R / "docs/b.txt", "B");
  write_text(R / "docs/sub/c.txt", "C");
  fs::create_directory(T);
  const fs::path v1 = elsewhere.path() / "v1", v2 = elsewhere.path() / "v2";
  fs::create_directory(v1);
  fs::create_directory(v2);

  r.host.hook = [&](const std::string& event, const nlohmann::ordered_json& p) {
    if (event != "transfer-progress") return;
    if (p["file"] == "") {
      // Listed, nothing written yet: a link appears under the name chosen for the folder.
      fs::create_directory_symlink(v1, T / "docs");
    } else if (p["doneFiles"] == 1 && p["file"].get<std::string>().ends_with("/docs/a.txt")) {
      // The folder the download made is moved away and a link put in its place.
      fs::path used = fs::is_symlink(T / "docs") && !fs::exists(T / "docs (1)") ? T / "docs" : T / "docs (1)";
      fs::rename(used, T / "moved");
      fs::create_directory_symlink(v2, used);
    }
  };
  auto failure = r.run(files::download(*srv.session, {(R / "docs").string()}, T, r.t));
  EXPECT_FALSE(failure) << failure->display();

  EXPECT_TRUE(fs::is_empty(v1));
  EXPECT_TRUE(fs::is_empty(v2));
  EXPECT_EQ(tree_of(T), (std::map<std::string, std::string>{{"docs", "-> " + v1.string()},
                                                            {"docs (1)", "-> " + v2.string()},
                                                            {"moved", "d"},
                                                            {"moved/a.txt", "A"},
                                                            {"moved/b.txt", "B"},
                                                            {"moved/sub", "d"},
                                                            {"moved/sub/c.txt", "C"}}));
  EXPECT_EQ(r.t.done_files, 3u);
  run_sync(r.rt, srv.session->close());
}

TEST(TransferLocal, UploadsReadOnlyTheRegularFilesTheWalkSaw) {
  TransferRun r;
  RealServer srv(r.rt);
  ScratchDir local;
  const fs::path L = local.path(), R = srv.remote.path();
  fs::create_directory(L / "docs");
  write_text(L / "secret", "SECRET");
  for (const char* name : {"a-link", "b-replaced", "c-same", "d-fifo"}) write_text(L / "docs" / name, "old");

  r.host.hook = [&](const std::string& event, const nlohmann::ordered_json& p) {
    if (event != "transfer-progress" || p["file"] != "") return;
    // Walked, nothing read yet: three of the four files are no longer what the walk saw.
    fs::remove(L / "docs/a-link");
    fs::create_symlink(L / "secret", L / "docs/a-link");
    write_text(L / "new", "NEW");
    fs::rename(L / "new", L / "docs/b-replaced");
    fs::remove(L / "docs/d-fifo");
    ASSERT_EQ(::mkfifo((L / "docs/d-fifo").c_str(), 0600), 0);
  };
  // Should a reader wait on the pipe, a writer that closes at once ends its wait.
  auto unblock = [&] {
    int fd = ::open((L / "docs/d-fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  };
  auto failure = r.run(files::upload(*srv.session, {(L / "docs").string()}, R.string(), r.t), unblock);
  EXPECT_FALSE(failure) << failure->display();

  EXPECT_EQ(tree_of(R), (std::map<std::string, std::string>{{"docs", "d"}, {"docs/c-same", "old"}}));
  // What was skipped no longer counts.
  EXPECT_EQ(r.t.done_files, 1u);
  EXPECT_EQ(r.t.total_files, 1u);
  EXPECT_EQ(r.t.total_bytes, 3u);
  run_sync(r.rt, srv.session->close());
}

// A scripted server over a fixed tree, answering whatever a download asks, on a thread of
// its own until the client goes.
class TreeServer {
 public:
  struct Node {
    bool dir = false;
    std::string content;
    std::vector<std::string> children;  // names as listed, any bytes
  };

  TreeServer(Runtime& rt, std::map<std::string, Node> tree) : peer_(rt.executor()), tree_(std::move(tree)) {
    auto fut = asio::co_spawn(rt.executor(), SftpSession::start(std::move(peer_.client)), asio::use_future);
    peer_.accept_init();
    session = fut.get();
    thread_ = std::thread([this] {
      try {
        for (;;) answer(peer_.read_packet());
      } catch (const std::exception&) {  // the client has gone
      }
    });
  }
  ~TreeServer() {
    session.reset();  // the stream ends, and with it the thread
    thread_.join();
  }
  // Every path the client asked about, in order.
  std::vector<std::string> asked;
  std::unique_ptr<SftpSession> session;

 private:
  static void attrs(wire::PacketWriter& w, const Node& n) {
    w.u32(wire::ATTR_SIZE | wire::ATTR_PERMISSIONS).u64(n.content.size()).u32(n.dir ? 040755 : 0100644);
  }
  void answer(const testing::ScriptedPeer::Packet& p) {
    wire::Reader r(p.body);
    auto node = [&](std::string_view path) -> const Node* {
      asked.emplace_back(path);
      auto it = tree_.find(std::string(path));
      return it == tree_.end() ? nullptr : &it->second;
    };
    switch (p.type) {
      case wire::LSTAT:
      case wire::STAT: {
        const Node* n = node(r.str());
        if (!n) return peer_.send_status(p.id, wire::FX_NO_SUCH_FILE, "No such file");
        wire::PacketWriter w(wire::ATTRS);
        w.u32(p.id);
        attrs(w, *n);
        return peer_.send(std::move(w).finish());
      }
      case wire::OPENDIR:
      case wire::OPEN: {
        std::string path(r.str());
        if (!node(path)) return peer_.send_status(p.id, wire::FX_NO_SUCH_FILE, "No such file");
        wire::PacketWriter w(wire::HANDLE);
        w.u32(p.id).str(path);
        listed_.erase(path);
        return peer_.send(std::move(w).finish());
      }
      case wire::READDIR: {
        std::string path(r.str());
        if (listed_.contains(path)) return peer_.send_status(p.id, wire::FX_EOF, "End of file");
        listed_.insert(path);
        const Node& dir = tree_.at(path);
        wire::PacketWriter w(wire::NAME);
        w.u32(p.id).u32(static_cast<std::uint32_t>(dir.children.size()));
        for (const std::string& c : dir.children) {
          w.str(c).str(c);
          attrs(w, tree_.at(path + "/" + c));
        }
        return peer_.send(std::move(w).finish());
      }
      case wire::READ: {
        const Node& f = tree_.at(std::string(r.str()));
        std::uint64_t off = r.u64();
        std::uint32_t len = r.u32();
        if (off >= f.content.size()) return peer_.send_status(p.id, wire::FX_EOF, "End of file");
        wire::PacketWriter w(wire::DATA);
        w.u32(p.id).str(std::string_view(f.content).substr(off, len));
        return peer_.send(std::move(w).finish());
      }
      case wire::FSTAT: {
        wire::PacketWriter w(wire::ATTRS);
        w.u32(p.id);
        attrs(w, tree_.at(std::string(r.str())));
        return peer_.send(std::move(w).finish());
      }
      case wire::CLOSE:
        return peer_.send_status(p.id, wire::FX_OK, "");
      default:
        return peer_.send_status(p.id, wire::FX_OP_UNSUPPORTED, "Operation unsupported");
    }
  }

  testing::ScriptedPeer peer_;
  std::map<std::string, Node> tree_;
  std::set<std::string> listed_;
  std::thread thread_;
};

TEST(TransferLocal, RemoteNamesThatCannotBeLocalNames) {
  using namespace std::string_literals;
  const std::string nul = "abc\0def"s;
  std::map<std::string, TreeServer::Node> tree = {
      {"/r", {true, "", {nul, "", "ok.txt", "a\\b"}}},
      {"/r/" + nul, {false, "hidden", {}}},
      {"/r/", {false, "empty name", {}}},
      {"/r/ok.txt", {false, "fine", {}}},
      {"/r/a\\b", {false, "backslash", {}}},
  };
  {  // inside a folder: skipped like the other names that are no local names
    TransferRun r;
    TreeServer srv(r.rt, tree);
    ScratchDir local;
    // Where the system would cut the name, an entry exists already.
    write_text(local.path() / "abc", "mine");
    auto failure = r.run(files::download(*srv.session, {"/r"}, local.path(), r.t));
    EXPECT_FALSE(failure) << failure->display();
    EXPECT_EQ(tree_of(local.path()),
              (std::map<std::string, std::string>{{"abc", "mine"}, {"r", "d"}, {"r/ok.txt", "fine"}}));
    EXPECT_EQ(r.t.total_files, 1u);
    EXPECT_EQ(r.t.done_files, 1u);
  }
  {  // as a source: refused before anything is asked or written
    TransferRun r;
    TreeServer srv(r.rt, tree);
    ScratchDir local;
    write_text(local.path() / "abc", "mine");
    auto failure = r.run(files::download(*srv.session, {"/r/ok.txt", "/r/" + nul}, local.path(), r.t));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->display(), "无效的名称：" + nul);
    for (const std::string& path : srv.asked) EXPECT_EQ(path, "/r/ok.txt");
    EXPECT_EQ(tree_of(local.path()), (std::map<std::string, std::string>{{"abc", "mine"}}));
  }
}

TEST(TransferLocal, NameSearchesEndOnBadNamesAndOnCancel) {
  using namespace std::string_literals;
  Runtime rt{2, 2};
  ScratchDir d;
  // Every candidate of "x\0y" would be cut to "x", which is taken, as is its partial name.
  write_text(d.path() / "x", "");
  write_text(d.path() / "x.quorvel-part", "");
  write_text(d.path() / "taken", "");
  auto dir = run_sync(rt, files::LocalDir::open(rt.blocking(), d.path(), false));
  auto raised = std::make_shared<std::atomic<bool>>(true);
  struct Case {
    std::string name;
    files::CancelFlag cancel;
    std::string error;
  };
  for (const Case& c : {Case{"x\0y"s, nullptr, "没有可用的本地名称：x\0y"s}, Case{"a/b", nullptr, "没有可用的本地名称：a/b"},
                        Case{"..", nullptr, "没有可用的本地名称：.."}, Case{"", nullptr, "没有可用的本地名称："},
                        Case{"taken", raised, "已取消"}}) {
    std::vector<std::function<void()>> searches = {
        [&] { files::free_local(d.path(), c.name, c.cancel); },
        [&] { run_sync(rt, files::PartialFile::create(rt.blocking(), dir, c.name, 0, c.cancel)); },
        [&] { run_sync(rt, dir->make_child(rt.blocking(), c.name, 0, c.cancel)); },
    };
    for (std::size_t i = 0; i < searches.size(); ++i) {
      try {
        searches[i]();
        ADD_FAILURE() << c.name << " #" << i;
      } catch (const AppError& e) {
        EXPECT_EQ(e.display(), c.error) << c.name << " #" << i;
      }
    }
  }
  EXPECT_EQ(tree_of(d.path()), (std::map<std::string, std::string>{{"taken", ""}, {"x", ""}, {"x.quorvel-part", ""}}));
}

}  // namespace
}  // namespace quorvel
