// Reading one remote file through several handles at once, each on a session of its own
// (real sftp-servers on one folder, and a scripted peer for a read the server refuses).
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstring>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/sftp_pipe.hpp"
#include "files/transfer.hpp"
#include "sftp_peer.hpp"
#include "support/byte_reads.hpp"
#include "support/recording_host.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
namespace wire = files::sftp_wire;
using files::SftpFile;
using files::SftpSession;
using files::StripedSource;
using testing::drain;
using testing::run_sync;
using namespace std::chrono_literals;

constexpr std::size_t kStripe = StripedSource::kStripe;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

awaitable<std::vector<SftpFile>> open_all(std::vector<SftpSession*> sessions, std::string path) {
  std::vector<SftpFile> files;
  for (auto* s : sessions) files.push_back(co_await s->open_file(path, files::open_flags::read));
  co_return files;
}

class StripedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      auto [child, stream] = files::ChildProcess::spawn(rt.executor(), {testing::kSftpServer, "-d", dir.path().string()});
      children.push_back(std::move(child));
      sessions.push_back(run_sync(rt, SftpSession::start(std::move(stream))));
      sessions.back()->set_timeout(30s);
    }
  }
  void TearDown() override {
    for (auto& s : sessions) run_sync(rt, s->close());
  }
  std::vector<SftpSession*> first(std::size_t n) {
    std::vector<SftpSession*> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(sessions[i].get());
    return out;
  }

  Runtime rt{4, 1};
  testing::ScratchDir dir;
  std::vector<files::ChildProcess> children;
  std::vector<std::unique_ptr<SftpSession>> sessions;
};

TEST_F(StripedRead, BytesComeOutInFileOrderWhateverTheSizeAndTheReads) {
  struct Case {
    std::size_t size, handles, piece;
  };
  const Case cases[] = {
      {0, 3, files::Transfer::kChunk},
      {1, 3, files::Transfer::kChunk},
      {kStripe - 1, 2, files::Transfer::kChunk},
      {kStripe, 2, files::Transfer::kChunk},
      {kStripe + 1, 3, files::Transfer::kChunk},
      {3 * kStripe, 3, files::Transfer::kChunk},          // ends exactly where the next handle starts
      {7 * kStripe + 12345, 3, files::Transfer::kChunk},  // several rounds over the handles
      {5 * kStripe + 77, 2, 300000},                      // reads that cross stripes
      {2 * kStripe + 5, 1, 100000},                       // one handle: the plain file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.handles) + " handles");
    std::string content = random_bytes(c.size, static_cast<unsigned>(c.size));
    std::ofstream(dir.path() / "f", std::ios::binary) << content;
    StripedSource src(run_sync(rt, open_all(first(c.handles), (dir.path() / "f").string())));
    std::string got = run_sync(rt, drain(src, c.piece));
    ASSERT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content) << "bytes differ";
    std::vector<std::byte> more(10);
    EXPECT_EQ(run_sync(rt, src.read(more)), 0u) << "the end stays the end";
  }
}

TEST_F(StripedRead, HandlesThatJoinLateTakeTheStripesAfterWhatTheFirstOneAskedFor) {
  struct Case {
    std::size_t size, read_before, joining;  // bytes read through the first handle alone
  };
  const Case cases[] = {
      {9 * kStripe + 123, 0, 2},                   // before the first read
      {9 * kStripe + 123, 3 * kStripe / 2, 2},     // mid-file, past a stripe boundary
      {20 * kStripe, 6 * kStripe, 1},              // the first handle's read-ahead is far ahead
      {2 * kStripe + 5, 2 * kStripe + 5, 2},       // at the end: nothing left for them
      {3 * kStripe, kStripe, 0},                   // none could be opened
  };
  const std::size_t piece = files::Transfer::kChunk;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, joining after " + std::to_string(c.read_before));
    std::string content = random_bytes(c.size, static_cast<unsigned>(c.size + c.read_before));
    std::ofstream(dir.path() / "f", std::ios::binary) << content;
    auto handles = run_sync(rt, open_all(first(1 + c.joining), (dir.path() / "f").string()));
    auto late = std::make_shared<files::LateHandles>();
    StripedSource src(std::move(handles[0]), late);
    std::string got = run_sync(rt, drain(src, piece, c.read_before));
    ASSERT_EQ(got.size(), c.read_before);
    for (std::size_t i = 1; i < handles.size(); ++i) late->files.push_back(std::move(handles[i]));
    late->done = true;
    got += run_sync(rt, drain(src, piece));
    ASSERT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content) << "bytes differ";
  }
}

TEST_F(StripedRead, HandlesGivenBackCostNoBytes) {
  // The connection wants its channels back: the source reads on through its first handle alone
  // from where it stands, and lets go of the others once.
  struct Case {
    const char* what;
    std::size_t read_before;  // bytes read before the handles are asked back
    bool joined;              // the others had joined by then
  };
  const std::size_t size = 9 * kStripe + 4321;
  const Case cases[] = {
      {"mid-stripe, after they joined", 3 * kStripe + kStripe / 3, true},
      {"on a stripe boundary", 4 * kStripe, true},
      {"before they joined", kStripe / 2, false},
      {"at the end", size, true},
  };
  const std::size_t piece = files::Transfer::kChunk;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string content = random_bytes(size, static_cast<unsigned>(c.read_before));
    std::ofstream(dir.path() / "f", std::ios::binary) << content;
    auto handles = run_sync(rt, open_all(first(3), (dir.path() / "f").string()));
    auto late = std::make_shared<files::LateHandles>();
    int let_go = 0;
    late->let_go = [&let_go] { ++let_go; };
    StripedSource src(std::move(handles[0]), late);
    auto join = [&] {
      for (std::size_t i = 1; i < handles.size(); ++i) late->files.push_back(std::move(handles[i]));
      late->done = true;
    };
    if (c.joined) join();
    std::string got = run_sync(rt, drain(src, piece, c.read_before));
    ASSERT_EQ(got.size(), c.read_before);
    late->give_back = true;
    if (!c.joined) join();  // they come too late: never used
    got += run_sync(rt, drain(src, piece));
    ASSERT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content) << "bytes differ";
    EXPECT_EQ(let_go, 1);
  }
}

TEST_F(StripedRead, AReadRefusedMidFileFailsTheReadAfterTheGoodBytes) {
  // The second handle's server refuses every read: the first stripe comes out whole, then the
  // refusal, never a short file.
  std::string content = random_bytes(4 * kStripe, 9);
  std::ofstream(dir.path() / "f", std::ios::binary) << content;
  testing::ScriptedPeer peer(rt.executor());
  auto refusing = testing::start_on(rt, peer);
  refusing->set_timeout(30s);
  std::thread server([&] {
    try {
      for (;;) {
        auto p = peer.read_packet();
        if (p.type == wire::OPEN) {
          wire::PacketWriter w(wire::HANDLE);
          w.u32(p.id).str("h");
          peer.send(std::move(w).finish());
        } else if (p.type == wire::READ) {
          peer.send_status(p.id, wire::FX_FAILURE, "read refused");
        } else {
          peer.send_status(p.id, wire::FX_OK, "");
        }
      }
    } catch (const std::exception&) {  // the session ended
    }
  });
  {
    StripedSource src(run_sync(rt, open_all({sessions[0].get(), refusing.get()}, (dir.path() / "f").string())));
    std::vector<std::byte> buf(files::Transfer::kChunk);
    std::size_t good = 0;
    try {
      for (;;) {
        std::size_t n = run_sync(rt, src.read(buf));
        ASSERT_NE(n, 0u) << "the refusal ended the file early";
        ASSERT_EQ(std::memcmp(buf.data(), content.data() + good, n), 0);
        good += n;
      }
    } catch (const AppError& e) {
      EXPECT_EQ(e.detail(), "Failure: read refused");
    }
    EXPECT_EQ(good, kStripe);
  }
  run_sync(rt, refusing->close());  // the peer's read ends, and with it the thread
  server.join();
}

// A stream that tells each OPEN request that it carries.
class SeesOpen : public ByteStream {
 public:
  SeesOpen(std::unique_ptr<ByteStream> inner, std::function<void()> on_open)
      : inner_(std::move(inner)), on_open_(std::move(on_open)) {}
  awaitable<std::size_t> read_some(std::span<std::byte> buf) override { return inner_->read_some(buf); }
  awaitable<void> write_all(std::span<const std::byte> data) override {
    pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
    while (pending_.size() >= 5) {
      wire::Reader r(pending_);
      const std::size_t len = r.u32();
      if (pending_.size() < 4 + len) break;
      if (static_cast<std::uint8_t>(pending_[4]) == wire::OPEN) on_open_();
      pending_.erase(0, 4 + len);
    }
    return inner_->write_all(data);
  }
  awaitable<void> close() override { return inner_->close(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::function<void()> on_open_;
  std::string pending_;
};

awaitable<files::LentSession> start_lent(std::unique_ptr<ByteStream> stream) {
  files::LentSession s;
  s.session = co_await SftpSession::start(std::move(stream));
  s.session->set_timeout(30s);
  co_return s;
}

// A large file replaced by rename after the download opened it (an editor saving, a log
// rotated): the further handles, opened by name, lead to the new file and must not be used. The
// copy is the file that was opened, whole.
TEST_F(StripedRead, AFileReplacedBetweenTheOpensIsCopiedWholeFromTheFirstHandle) {
  struct Case {
    const char* what;
    std::size_t new_size;
    bool older;  // the new file's modification time an hour back
  };
  const std::size_t size = 12 * kStripe;
  const Case cases[] = {
      {"another size", size + 1000, false},
      {"the same size, another time", size, true},
  };
  testing::ScratchDir local;
  testing::RecordingHost host;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path remote = dir.path() / "big", fresh = dir.path() / "big.new";
    const std::string old_content = random_bytes(size, 21 + round);
    std::ofstream(remote, std::ios::binary) << old_content;
    std::ofstream(fresh, std::ios::binary) << random_bytes(c.new_size, 42 + round);
    if (c.older) fs::last_write_time(fresh, fs::last_write_time(remote) - 1h);
    const fs::path target = local.path() / std::to_string(round++);
    fs::create_directories(target);

    files::Transfer t(host, "t", std::make_shared<std::atomic<bool>>(false), rt.blocking());
    std::vector<files::ChildProcess> lent_children;
    std::atomic<int> lent{0}, opens{0};
    auto strand = asio::make_strand(rt.executor());
    t.open_session = [&](std::function<void()>) {
      if (lent++ == 0) {
        fs::rename(fresh, remote);  // after the first handle, before the others
        // The local side (one thread) waits until every further session has opened the file:
        // the first handle cannot have read the whole file before they could join.
        asio::post(rt.blocking(), [&opens] {
          for (int i = 0; i < 2000 && opens.load() < 3; ++i) std::this_thread::sleep_for(5ms);
          std::this_thread::sleep_for(300ms);
        });
      }
      auto [child, stream] = files::ChildProcess::spawn(strand, {testing::kSftpServer, "-d", dir.path().string()});
      lent_children.push_back(std::move(child));
      return start_lent(std::make_unique<SeesOpen>(std::move(stream), [&opens] { ++opens; }));
    };
    asio::co_spawn(strand, files::download(*sessions[0], {remote.string()}, target, t), asio::use_future).get();
    EXPECT_GT(lent.load(), 0) << "no further session was asked for";
    std::ifstream in(target / "big", std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), old_content.size());
    EXPECT_TRUE(got == old_content) << "bytes of another file";
  }
}

}  // namespace
}  // namespace quorvel
