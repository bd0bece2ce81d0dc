// The SFTP client against OpenSSH's sftp-server over a socket pair, and against a scripted peer
// for the answers a real server never gives.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "sftp_peer.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
namespace wire = files::sftp_wire;
using namespace std::chrono_literals;
using files::SftpSession;
using testing::run_sync;

// The text of the AppError::sftp that `op` throws.
template <class T>
std::string failure_of(Runtime& rt, awaitable<T> op) {
  // `op` has not started when it is passed in: asio's awaitables are lazy, so its work happens
  // inside run_sync. Exceptions other than AppError pass through and fail the calling test.
  try {
    run_sync(rt, std::move(op));
  } catch (const AppError& e) {
    // A wrong kind is recorded without ending the call, so the caller still compares the text and
    // both mismatches are reported.
    EXPECT_EQ(e.kind(), AppError::Kind::Sftp) << e.detail();
    return e.detail();
  }
  // Returned when `op` succeeds. It equals none of the expected texts, so an operation that should
  // have been refused shows up as a mismatch.
  return "(no failure)";
}

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the next request reaches the server. The view's length is used, so zero bytes are written too.
void write_file(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Gives each test its own server process, scratch folder and session. Tests change files directly
// through the file system and look at the result through the session, or the other way round.
class SftpServerTest : public ::testing::Test {
 protected:
  // The server starts with the scratch folder as its working directory, which is why "." resolves
  // to it. The stream moves into the session, while the process handle stays in the fixture for
  // the length of the test.
  void SetUp() override {
    auto [child, stream] = files::ChildProcess::spawn(
        rt.executor(), {testing::kSftpServer, "-d", dir.path().string()});
    child_ = std::move(child);
    session = run_sync(rt, SftpSession::start(std::move(stream)));
    session->set_timeout(60s);
  }
  // gtest calls this after a failed SetUp too, when there may be no session yet, hence the check.
  // The close is awaited before the object is destroyed.
  void TearDown() override {
    if (session) run_sync(rt, session->close());
    session.reset();
  }

  // Members are destroyed in reverse order: session, child process, folder, runtime. Keep the
  // runtime first, so that it outlives the objects that work on its executor.
  Runtime rt{4, 1};
  testing::ScratchDir dir;
  files::ChildProcess child_;
  std::unique_ptr<SftpSession> session;
};

TEST_F(SftpServerTest, OpensWithTheServerLimitsAndResolvesHome) {
  // OpenSSH offers its limits extension: the writes grow past the 32 KiB default.
  EXPECT_GT(session->limits().max_write, 32768u);
  EXPECT_GT(session->limits().max_read, 32768u);
  // canonical() resolves links in the temporary folder's own path. The server's answer is resolved
  // as well, so comparing with the plain path would fail where that folder is reached through a
  // link.
  EXPECT_EQ(run_sync(rt, session->realpath(".")), fs::canonical(dir.path()).string());
}

TEST_F(SftpServerTest, ListsFilesFoldersLinksAndUndecodableNames) {
  const fs::path d = dir.path();
  write_file(d / "a.txt", "hello");
  fs::create_directory(d / "sub");
  fs::create_directory_symlink(d / "sub", d / "tosub");
  // The target is never created, so the link dangles: listing it works, while following it must
  // fail.
  fs::create_symlink(d / "nowhere", d / "gone");
  write_file(d / "bad\xff.txt", "x");

  auto names = run_sync(rt, session->list(d.string()));
  // Keyed by the decoded text. Two names that differ only in undecodable bytes could fall on one
  // key, so the test creates just one such name.
  std::map<std::string, files::SftpName> by_name;
  for (auto& n : names) by_name[n.name] = n;
  for (auto* want : {"a.txt", "sub", "tosub", "gone", "bad\xEF\xBF\xBD.txt"})
    EXPECT_TRUE(by_name.count(want)) << want;

  const auto& a = by_name["a.txt"].attrs;
  EXPECT_TRUE(a.is_regular());
  EXPECT_EQ(a.size, 5u);
  EXPECT_TRUE(a.mtime.has_value());
  EXPECT_TRUE(by_name["sub"].attrs.is_dir());
  // The listing describes links themselves; STAT follows them.
  EXPECT_TRUE(by_name["tosub"].attrs.is_link());
  EXPECT_TRUE(by_name["gone"].attrs.is_link());
  EXPECT_TRUE(run_sync(rt, session->stat((d / "tosub").string())).is_dir());
  EXPECT_TRUE(run_sync(rt, session->lstat((d / "tosub").string())).is_link());
  // The part before the colon comes from the status code, the part after it is the server's own
  // message. OpenSSH words both alike here.
  EXPECT_EQ(failure_of(rt, session->stat((d / "gone").string())), "No such file: No such file");

  // The text carries U+FFFD; the raw bytes still address the file.
  const auto& bad = by_name["bad\xEF\xBF\xBD.txt"];
  EXPECT_EQ(bad.raw, "bad\xff.txt");
  // The path is built from the raw bytes. Built from the decoded name, it would hold EF BF BD in
  // place of FF and address a file that does not exist.
  run_sync(rt, session->remove((d / bad.raw).string()));
  EXPECT_FALSE(fs::exists(d / "bad\xff.txt"));

  // An empty folder lists only what the server adds itself.
  for (auto& n : run_sync(rt, session->list((d / "sub").string())))
    EXPECT_TRUE(n.name == "." || n.name == "..") << n.name;
}

TEST_F(SftpServerTest, ChangesTheTreeAndReportsRefusalsAsStatusTexts) {
  const std::string d = dir.path().string();
  run_sync(rt, session->mkdir(d + "/new"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "new"));
  EXPECT_TRUE(run_sync(rt, session->exists(d + "/new")));
  EXPECT_FALSE(run_sync(rt, session->exists(d + "/missing")));

  write_file(dir.path() / "f", "1");
  run_sync(rt, session->rename(d + "/f", d + "/new/g"));
  EXPECT_TRUE(fs::exists(dir.path() / "new" / "g"));

  struct Case {
    const char* what;
    std::function<awaitable<void>()> op;
    std::string text;
  };
  // Each case stores a function because an awaitable can be run once and should be made only when
  // its turn comes. lstat and list return values, so they are wrapped in coroutines that drop the
  // result and fit the common void signature.
  std::vector<Case> cases = {
      {"mkdir of an existing name", [&] { return session->mkdir(d + "/new"); }, "Failure: Failure"},
      {"rmdir of a folder with content", [&] { return session->rmdir(d + "/new"); },
       "Failure: Failure"},
      {"remove of a missing file", [&] { return session->remove(d + "/missing"); },
       "No such file: No such file"},
      {"lstat of a missing path",
       [&]() -> awaitable<void> { co_await session->lstat(d + "/missing"); },
       "No such file: No such file"},
      {"listing a missing folder",
       [&]() -> awaitable<void> { co_await session->list(d + "/missing"); },
       "No such file: No such file"},
  };
  // The refused operations leave the tree as it was, so the cases do not depend on their order and
  // "new/g" is still there for the removals below.
  for (auto& c : cases) EXPECT_EQ(failure_of(rt, c.op()), c.text) << c.what;

  // The file has to go first: rmdir refuses a folder with content, as one of the cases above
  // shows.
  run_sync(rt, session->remove(d + "/new/g"));
  run_sync(rt, session->rmdir(d + "/new"));
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST_F(SftpServerTest, LstatOfManyPathsKeepsTheirOrderAndEachFailure) {
  // More paths than are asked ahead at once: files of growing sizes, a folder, a link and a
  // missing name among them; each answer lands at its own path.
  const fs::path d = dir.path();
  fs::create_directories(d / "sub");
  fs::create_symlink("sub", d / "tosub");
  std::vector<std::string> paths;
  // Two full windows and a partial one, so the window has to move on and also end part-filled. The
  // count must stay above 100, or the extra paths added below at 70 and 100 would be left out.
  const std::size_t files = SftpSession::kLstatAhead * 2 + 7;
  for (std::size_t i = 0; i < files; ++i) {
    write_file(d / ("f" + std::to_string(i)), std::string(i, 'x'));
    paths.push_back((d / ("f" + std::to_string(i))).string());
    // The extra entries shift the ones after them: "sub" takes index 4, right after f3, and f4
    // moves to index 5.
    if (i == 3) paths.push_back((d / "sub").string());
    if (i == 70) paths.push_back((d / "tosub").string());
    if (i == 100) paths.push_back((d / "missing").string());
  }
  auto got = run_sync(rt, session->lstat_each(paths));
  ASSERT_EQ(got.size(), paths.size());
  // Counts regular files alone, so the extra entries do not disturb it. At index 5 it is 4, which
  // is the size of f4; an answer at a neighbour's place would give another size.
  std::size_t next_size = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    std::string name = fs::path(paths[i]).filename();
    if (name == "missing") {
      ASSERT_TRUE(std::holds_alternative<AppError>(got[i]));
      EXPECT_EQ(std::get<AppError>(got[i]).detail(), "No such file: No such file");
      // This entry holds an error, so the std::get for attributes further down would throw on it.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<files::SftpAttrs>(got[i]));
    const auto& a = std::get<files::SftpAttrs>(got[i]);
    if (name == "sub") {
      EXPECT_TRUE(a.is_dir());
    } else if (name == "tosub") {
      EXPECT_TRUE(a.is_link());
    } else {
      EXPECT_TRUE(a.is_regular());
      EXPECT_EQ(a.size, next_size++);
    }
  }
  EXPECT_TRUE(run_sync(rt, session->lstat_each({})).empty());
}

TEST_F(SftpServerTest, AnswersManyConcurrentRequestsEachWithItsOwnAnswer) {
  constexpr int kFiles = 50, kRounds = 8;
  for (int i = 0; i < kFiles; ++i)
    write_file(dir.path() / ("f" + std::to_string(i)), std::string(i, 'x'));
  // Atomic because the coroutines run on the runtime's threads and may count at the same moment.
  std::atomic<int> right{0};
  std::vector<std::future<void>> done;
  for (int k = 0; k < kRounds; ++k)
    for (int i = 0; i < kFiles; ++i)
      done.push_back(asio::co_spawn(
          rt.executor(),
          [&, i]() -> awaitable<void> {
            // `i` is captured by value since the loop has moved on by the time this runs. The rest
            // is captured by reference and stays alive because the test waits for the futures.
            auto a = co_await session->stat((dir.path() / ("f" + std::to_string(i))).string());
            // File f7 has 7 bytes, so the size tells which file an answer belongs to. Answers
            // swapped between two different files would leave the count below 400.
            if (a.size == static_cast<std::uint64_t>(i)) ++right;
          },
          asio::use_future));
  // get() also rethrows what a request threw, so a failed request ends the test here instead of
  // merely lowering the count.
  for (auto& f : done) f.get();
  EXPECT_EQ(right.load(), kFiles * kRounds);
}

// Returns the 32 raw digest bytes, not hex text. Comparing digests keeps a mismatch from printing
// 64 MiB of data.
std::string sha256(const std::vector<std::byte>& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

TEST_F(SftpServerTest, Writes64MiBInChunksAndReadsTheSameBytesBack) {
  // The size is a whole number of chunks, 67108864 / 262144 = 256, so the subspan calls in the
  // write loop never reach past the end. It is also a multiple of 8, which the fill loop relies
  // on.
  constexpr std::size_t kSize = 64u << 20, kChunk = 262144;
  std::vector<std::byte> data(kSize);
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < kSize; i += 8) {
    auto v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  const std::string path = (dir.path() / "big.bin").string();

  // The lambda is a temporary that the running coroutine still refers to. It lives to the end of
  // this statement, and run_sync returns only when the coroutine is done, so the captures stay
  // valid.
  run_sync(rt, [&]() -> awaitable<void> {
    using namespace files::open_flags;
    auto f = co_await session->open_file(path, write | create | truncate);
    for (std::size_t off = 0; off < kSize; off += kChunk)
      co_await f.write(std::span(data).subspan(off, kChunk));
    // Writes are queued and may still be under way when write() returns. The size check below
    // holds only because shutdown has waited for them.
    co_await f.shutdown();
  }());
  EXPECT_EQ(fs::file_size(path), kSize);

  std::vector<std::byte> back;
  back.reserve(kSize);
  run_sync(rt, [&]() -> awaitable<void> {
    auto f = co_await session->open_file(path, files::open_flags::read);
    std::vector<std::byte> buf(kChunk);
    for (;;) {
      std::size_t n = co_await f.read(buf);
      if (n == 0) break;
      // A read has to fill the buffer unless it reaches the end of the file. A short chunk in the
      // middle would mean that the reader passed a partial answer on to its caller.
      EXPECT_TRUE(n == kChunk || back.size() + n == kSize) << "short chunk at " << back.size();
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_await f.shutdown();
  }());
  ASSERT_EQ(back.size(), kSize);
  EXPECT_EQ(sha256(back), sha256(data));
}

TEST_F(SftpServerTest, ARefusedWriteShowsAtShutdown) {
  // The file must exist beforehand, because opening with `read` alone does not create it.
  write_file(dir.path() / "ro", "");
  auto text = failure_of(rt, [&]() -> awaitable<void> {
    auto f = co_await session->open_file((dir.path() / "ro").string(), files::open_flags::read);
    std::vector<std::byte> chunk(1000);
    co_await f.write(chunk);  // queued; the refusal comes later
    co_await f.shutdown();
  }());
  // The server reports writing to a read-only handle (EBADF) as "No such file".
  EXPECT_EQ(text, "No such file: No such file");
}

// ---- against a scripted peer ---------------------------------------------------------------

TEST(SftpScriptedPeer, TimesOutWithoutAnswerAndDropsTheLateAnswer) {
  Runtime rt(4, 1);
  testing::ScriptedPeer peer(rt.executor());
  auto session = testing::start_on(rt, peer);
  session->set_timeout(200ms);

  auto t0 = std::chrono::steady_clock::now();
  auto late = asio::co_spawn(rt.executor(), session->realpath("."), asio::use_future);
  // The peer takes the request and stays silent. Keeping the packet saves its id for the late
  // answer.
  auto first = peer.read_packet();
  EXPECT_EQ(first.type, wire::REALPATH);
  try {
    late.get();
    ADD_FAILURE() << "no time-out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "Timeout");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // The late answer to the first request is dropped; the next request gets its own.
  auto next = asio::co_spawn(rt.executor(), session->realpath("x"), asio::use_future);
  auto second = peer.read_packet();
  // The stale answer goes first on purpose. If answers were matched by arrival instead of id, the
  // second request would fail with "Failure: late" instead of its own text.
  peer.send_status(first.id, wire::FX_FAILURE, "late");
  peer.send_status(second.id, wire::FX_NO_SUCH_FILE, "gone");
  try {
    next.get();
    ADD_FAILURE() << "no failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "No such file: gone");
  }
}

// A server that takes `pause` over each LSTAT, one after another, as a slow disk does.
class SlowLstatPeer {
 public:
  // The session is opened before the thread starts, because the opening itself reads from the
  // peer. From then on the thread is the one that reads and writes there.
  SlowLstatPeer(Runtime& rt, std::chrono::milliseconds pause) : peer(rt.executor()) {
    session = testing::start_on(rt, peer);
    server = std::thread([this, pause] {
      try {
        for (;;) {
          auto p = peer.read_packet();
          std::this_thread::sleep_for(pause);
          wire::PacketWriter w(wire::ATTRS);
          // An attribute block whose flags are zero carries no fields, which is the shortest valid
          // answer to an LSTAT.
          w.u32(p.id).u32(0);
          peer.send(std::move(w).finish());
          // Counted after the answer has gone out, and atomic because the test thread reads it
          // while the server thread may still be running.
          ++answered;
        }
      } catch (const std::exception&) {  // the session ended
      }
    });
  }
  ~SlowLstatPeer() {
    session.reset();  // the stream ends: the server's next read sees it
    // The thread uses `peer` and `answered`, so it must be done before they are destroyed. A
    // std::thread that is still joinable when destroyed would also end the program.
    server.join();
  }
  testing::ScriptedPeer peer;
  std::unique_ptr<SftpSession> session;
  std::atomic<int> answered{0};
  std::thread server;
};

TEST(SftpScriptedPeer, ManyLstatsEachWaitOnlyForTheirOwnTurnAtTheServer) {
  // 40 requests at 100 ms each take 4 s in all; each one's 2 s run from the answer before it.
  Runtime rt(4, 1);
  SlowLstatPeer slow(rt, 100ms);
  // Were all 40 sent at once and timed from that moment, the 21st answer, due at about 2.1 s,
  // would come too late. Success therefore shows that the wait is counted per turn.
  slow.session->set_timeout(2s);
  std::vector<std::string> paths(40, "/p");
  auto got = run_sync(rt, slow.session->lstat_each(paths));
  ASSERT_EQ(got.size(), paths.size());
  // gtest evaluates the streamed text only when the expectation fails, so std::get<AppError> is
  // not reached for an entry that holds attributes.
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<files::SftpAttrs>(got[i]))
        << i << ": " << std::get<AppError>(got[i]).detail();
}

TEST(SftpScriptedPeer, ACheckThatThrowsEndsManyLstatsAtOnce) {
  // 400 requests at 50 ms each would take 20 s; the check throws after the fifth answer.
  Runtime rt(4, 1);
  SlowLstatPeer slow(rt, 50ms);
  slow.session->set_timeout(60s);
  std::vector<std::string> paths(400, "/p");
  int checks = 0;
  auto t0 = std::chrono::steady_clock::now();
  try {
    run_sync(rt, slow.session->lstat_each(paths, [&] {
      // Calls 1 to 5 pass and the sixth throws. The exception has to come out of lstat_each with
      // its own text, not turned into an SFTP failure.
      if (++checks > 5) throw AppError::msg("已取消");
    }));
    ADD_FAILURE() << "the check did not end it";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "已取消");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // At 50 ms each, 100 answers stand for 5 s of work. The count may pass five, since requests
  // already sent ahead are still answered by the peer.
  EXPECT_LT(slow.answered.load(), 100);
  // The answers still due are dropped: the session goes on with the next request.
  EXPECT_NO_THROW(run_sync(rt, slow.session->lstat("/q")));
}

// Each request keeps the time-out that was set when it was made, whatever the requests around
// it do: a later one with a shorter time-out fails first while an earlier one still waits, and
// answers that come in time leave the others' deadlines alone.
TEST(SftpScriptedPeer, EachRequestFailsAfterItsOwnTimeOut) {
  Runtime rt(4, 1);
  testing::ScriptedPeer peer(rt.executor());
  auto session = testing::start_on(rt, peer);

  session->set_timeout(60s);
  auto patient = asio::co_spawn(rt.executor(), session->realpath("patient"), asio::use_future);
  // Reading the packet proves that the request was made while 60 s was set. Without this wait, the
  // coroutine on another thread could pick up the 200 ms set on the next line.
  auto first = peer.read_packet();
  session->set_timeout(200ms);
  auto answered = asio::co_spawn(rt.executor(), session->realpath("answered"), asio::use_future);
  auto second = peer.read_packet();
  auto hasty = asio::co_spawn(rt.executor(), session->realpath("hasty"), asio::use_future);
  // Taken off the stream but never answered, so this request can end only by its time-out.
  EXPECT_EQ(peer.read_packet().type, wire::REALPATH);
  peer.send_status(second.id, wire::FX_NO_SUCH_FILE, "in time");

  auto t0 = std::chrono::steady_clock::now();
  try {
    answered.get();
    ADD_FAILURE() << "no failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "No such file: in time");
  }
  try {
    hasty.get();
    ADD_FAILURE() << "no time-out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "Timeout");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not the first request's 60 s
  // A zero wait just looks at the state: the first request must still be pending after the two
  // later ones have ended.
  EXPECT_EQ(patient.wait_for(0s), std::future_status::timeout);

  // The first request still takes its answer; one made now has a time-out of its own again.
  peer.send_status(first.id, wire::FX_NO_SUCH_FILE, "late but in time");
  try {
    patient.get();
    ADD_FAILURE() << "no failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "No such file: late but in time");
  }
  // The 200 ms set earlier still applies, so this request must time out even though the one before
  // it got its answer.
  auto again = asio::co_spawn(rt.executor(), session->realpath("again"), asio::use_future);
  EXPECT_EQ(peer.read_packet().type, wire::REALPATH);
  try {
    again.get();
    ADD_FAILURE() << "no time-out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "Timeout");
  }
}

TEST(SftpScriptedPeer, AStreamThatEndsFailsOutstandingAndLaterRequestsAtOnce) {
  Runtime rt(4, 1);
  testing::ScriptedPeer peer(rt.executor());
  auto session = testing::start_on(rt, peer);
  session->set_timeout(60s);

  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<files::SftpAttrs>> outstanding;
  for (int i = 0; i < 5; ++i)
    outstanding.push_back(asio::co_spawn(rt.executor(), session->stat("/x"), asio::use_future));
  // Once the five packets are read, the requests are known to be sent and waiting. Closing earlier
  // could catch some of them before they were made, which is the other case, tested below.
  for (int i = 0; i < 5; ++i) peer.read_packet();
  peer.close();
  for (auto& f : outstanding) {
    try {
      f.get();
      ADD_FAILURE() << "no failure";
    } catch (const AppError& e) {
      EXPECT_EQ(e.detail(), "Connection lost");
    }
  }
  // A request made after the end fails the same way. With 60 s set, finishing inside the 5 s bound
  // rules out that a time-out ended any of these.
  EXPECT_EQ(failure_of(rt, session->stat("/y")), "Connection lost");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(session->is_closed());
}

// Builds a frame whose body is appended raw, without a check, so that tests can send malformed
// content under a correct length and id.
std::string packet(std::uint8_t type, std::uint32_t id, std::string_view body) {
  wire::PacketWriter w(type);
  w.u32(id);
  std::string p = std::move(w).finish();
  p.append(body);
  // finish() ran before the body was added, so the length has to be written again. It leaves out
  // its own four bytes: a 5-byte body gives 14 bytes in all and a length of 10, stored with the
  // highest byte first.
  std::uint32_t n = static_cast<std::uint32_t>(p.size() - 4);
  p[0] = static_cast<char>(n >> 24), p[1] = static_cast<char>(n >> 16);
  p[2] = static_cast<char>(n >> 8), p[3] = static_cast<char>(n);
  return p;
}

// A server may answer a READ with fewer bytes than asked: the rest is asked for again, in place.
TEST(SftpScriptedPeer, AShortReadIsAskedAgainBeforeAnythingLater) {
  Runtime rt(4, 1);
  testing::ScriptedPeer peer(rt.executor());
  auto session = testing::start_on(rt, peer);
  auto got = asio::co_spawn(
      rt.executor(),
      [&]() -> awaitable<std::string> {
        auto f = co_await session->open_file("/f", files::open_flags::read);
        std::string all;
        std::vector<std::byte> buf(100);
        for (std::size_t n; (n = co_await f.read(buf)) > 0;)
          all.append(reinterpret_cast<const char*>(buf.data()), n);
        co_await f.shutdown();
        co_return all;
      },
      asio::use_future);
  auto open = peer.read_packet();
  ASSERT_EQ(open.type, wire::OPEN);
  // The explicit size of 5 is needed because the literal starts with zero bytes, which would
  // otherwise end it at once. The body is a four-byte length of 1, then the handle "h".
  peer.send(packet(wire::HANDLE, open.id, std::string("\0\0\0\1h", 5)));

  // The scripted peer offers no extensions, so the session works with the default limits.
  const std::uint32_t chunk = files::SftpLimits{}.max_read;
  struct Step {
    std::uint64_t offset;
    std::uint32_t len;
    std::string data;  // empty: EOF
  };
  // After "abc" the next request must start at 3 and ask for 3 bytes less; "defg" moves it on to
  // 7. A request sent ahead for the following chunk would arrive in between and fail the offset
  // check.
  for (const Step& st : {Step{0, chunk, "abc"}, Step{3, chunk - 3, "defg"}, Step{7, chunk - 7, ""}}) {
    auto rd = peer.read_packet();
    ASSERT_EQ(rd.type, wire::READ);
    wire::Reader r(rd.body);
    EXPECT_EQ(r.str(), "h");
    EXPECT_EQ(r.u64(), st.offset);
    EXPECT_EQ(r.u32(), st.len);
    if (st.data.empty()) {
      peer.send_status(rd.id, wire::FX_EOF, "");
    } else {
      wire::PacketWriter w(wire::DATA);
      w.u32(rd.id).str(st.data);
      peer.send(std::move(w).finish());
    }
  }
  auto close = peer.read_packet();
  EXPECT_EQ(close.type, wire::CLOSE);
  peer.send_status(close.id, wire::FX_OK, "");
  EXPECT_EQ(got.get(), "abcdefg");
}

// The writer sends ahead without waiting for answers; its shutdown waits for all of them, then
// closes, and reports the first refusal.
TEST(SftpScriptedPeer, WritesGoOutTogetherAndTheFirstRefusalShowsAtShutdown) {
  Runtime rt(4, 1);
  testing::ScriptedPeer peer(rt.executor());
  auto session = testing::start_on(rt, peer);
  const std::size_t chunk = files::SftpLimits{}.max_write;
  auto done = asio::co_spawn(
      rt.executor(),
      [&]() -> awaitable<void> {
        auto f = co_await session->open_file("/f", files::open_flags::write);
        // One write call with four chunks' worth of data, so the client itself has to split it
        // into four requests.
        std::vector<std::byte> data(4 * chunk);
        co_await f.write(data);
        co_await f.shutdown();
      },
      asio::use_future);
  auto open = peer.read_packet();
  peer.send(packet(wire::HANDLE, open.id, std::string("\0\0\0\1h", 5)));
  std::vector<testing::ScriptedPeer::Packet> writes;
  // A client that waited for an answer between writes would send nothing more, and read_packet
  // would throw after 5 seconds.
  for (int i = 0; i < 4; ++i) writes.push_back(peer.read_packet());  // before any answer
  for (std::size_t i = 0; i < writes.size(); ++i) {
    ASSERT_EQ(writes[i].type, wire::WRITE);
    wire::Reader r(writes[i].body);
    // Skips the handle, which comes before the offset and the data.
    r.str();
    EXPECT_EQ(r.u64(), i * chunk);
    EXPECT_EQ(r.str().size(), chunk);
  }
  peer.send_status(writes[0].id, wire::FX_OK, "");
  peer.send_status(writes[1].id, wire::FX_FAILURE, "disk full");
  // A second refusal with another code and text: it must not replace the one from the write before
  // it.
  peer.send_status(writes[2].id, wire::FX_PERMISSION_DENIED, "later");
  peer.send_status(writes[3].id, wire::FX_OK, "");
  // The handle is closed although two writes were refused; the failure is reported to the caller
  // afterwards.
  auto close = peer.read_packet();
  EXPECT_EQ(close.type, wire::CLOSE);
  peer.send_status(close.id, wire::FX_OK, "");
  try {
    done.get();
    ADD_FAILURE() << "no failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "Failure: disk full");
  }
}

// A STAT answered by each of these fails that request alone; the session stays usable.
TEST(SftpScriptedPeer, AWrongOrMalformedAnswerFailsItsRequest) {
  struct Case {
    const char* what;
    std::uint8_t type;
    std::string body;
    std::string text;
  };
  const std::string ok_attrs("\0\0\0\x04\0\0\x41\xed", 8);
  // The bodies start after the id. They go through packet(), so length and id are right and only
  // the type or the content is wrong.
  std::vector<Case> cases = {
      {"a handle for a stat", wire::HANDLE, std::string("\0\0\0\1h", 5), "Unexpected packet"},
      {"status OK for a stat", wire::STATUS, std::string(4, '\0'), "Unexpected packet"},
      {"attributes cut short", wire::ATTRS, std::string("\0\0\0\x05\0\0", 6),
       "Bad message: truncated packet"},
      {"unknown attribute flags", wire::ATTRS, std::string("\0\0\x01\0", 4),
       "Bad message: unknown attribute flags"},
      {"an unknown packet type", 150, "", "Unexpected packet"},
      {"a status code without message", wire::STATUS, std::string("\0\0\0\3", 4),
       "Permission denied"},
  };
  Runtime rt(4, 1);
  testing::ScriptedPeer peer(rt.executor());
  auto session = testing::start_on(rt, peer);
  for (auto& c : cases) {
    // The cases share one session, so a case that ended it would make the following ones fail with
    // another text.
    auto f = asio::co_spawn(rt.executor(), session->stat("/x"), asio::use_future);
    auto req = peer.read_packet();
    peer.send(packet(c.type, req.id, c.body));
    try {
      f.get();
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const AppError& e) {
      EXPECT_EQ(e.detail(), c.text) << c.what;
    }
  }
  // A well-formed answer at the end shows that the session still works after the whole series of
  // bad ones.
  auto f = asio::co_spawn(rt.executor(), session->stat("/x"), asio::use_future);
  peer.send(packet(wire::ATTRS, peer.read_packet().id, ok_attrs));
  EXPECT_TRUE(f.get().is_dir());
}

// A broken frame means the stream is out of step: the session ends for everyone.
TEST(SftpScriptedPeer, ABrokenFrameEndsTheSession) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  // These are whole frames with their length field, since packet() would write a correct one. The
  // third announces 2 bytes: a type and a single byte where the id needs four.
  std::vector<Case> cases = {
      {"a length over the limit", std::string("\x7f\xff\xff\xff", 4),
       "Bad message: packet of 2147483647 bytes over the limit"},
      {"a zero length", std::string(4, '\0'), "Bad message: empty packet"},
      {"a packet too short for an id", std::string("\0\0\0\2\x65\0", 6),
       "Bad message: truncated packet"},
  };
  // A new runtime, peer and session for each case, because each case ends its session.
  for (auto& c : cases) {
    Runtime rt(4, 1);
    testing::ScriptedPeer peer(rt.executor());
    auto session = testing::start_on(rt, peer);
    auto f = asio::co_spawn(rt.executor(), session->stat("/x"), asio::use_future);
    // Makes sure that the request is outstanding when the broken frame arrives, so that it is the
    // one to receive the error text.
    peer.read_packet();
    peer.send(c.bytes);
    try {
      f.get();
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const AppError& e) {
      EXPECT_EQ(e.detail(), c.text) << c.what;
    }
    EXPECT_TRUE(session->is_closed()) << c.what;
  }
}

TEST(SftpScriptedPeer, OpeningFailsClearly) {
  struct Case {
    const char* what;
    std::string answer;  // sent after INIT; empty: the peer hangs up
    std::string text;
  };
  wire::PacketWriter v2(wire::VERSION);
  v2.u32(2);
  std::vector<Case> cases = {
      {"an older version", std::move(v2).finish(), "Unsupported protocol version 2"},
      {"a status in place of the version", packet(wire::STATUS, 0, std::string(4, '\0')),
       "Connection lost"},
      {"no server behind the stream", "", "Connection lost"},
  };
  for (auto& c : cases) {
    Runtime rt(4, 1);
    testing::ScriptedPeer peer(rt.executor());
    auto fut = asio::co_spawn(rt.executor(), SftpSession::start(std::move(peer.client)),
                              asio::use_future);
    EXPECT_EQ(peer.read_packet().type, wire::INIT);
    if (c.answer.empty()) {
      peer.close();
    } else {
      peer.send(c.answer);
      // Byte 4 is the packet type, after the four length bytes; the empty answer was handled
      // above, so it exists here. After a VERSION the stream stays open, so the refusal must come
      // from the version number and not from a hang-up.
      if (c.answer[4] != wire::VERSION) peer.close();
    }
    try {
      fut.get();
      ADD_FAILURE() << c.what << ": opened";
    } catch (const AppError& e) {
      EXPECT_EQ(e.detail(), c.text) << c.what;
    }
  }
}

TEST(SftpScriptedPeer, AServerThatNeverAnswersTheOpeningTimesOut) {
  Runtime rt(2, 1);
  testing::ScriptedPeer peer(rt.executor());
  auto t0 = std::chrono::steady_clock::now();
  auto fut = asio::co_spawn(rt.executor(), SftpSession::start(std::move(peer.client)), asio::use_future);
  EXPECT_EQ(peer.read_packet().type, wire::INIT);  // and then silence
  try {
    fut.get();
    ADD_FAILURE() << "opened without an answer";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "Timeout");
  }
  auto waited = std::chrono::steady_clock::now() - t0;
  // The clock starts before the opening does, so the wait should not be shorter than the limit;
  // the 100 ms are slack. Failing much earlier would mean that something other than this limit
  // ended the opening.
  EXPECT_GE(waited, SftpSession::kOpenTimeout - 100ms);
  EXPECT_LT(waited, SftpSession::kOpenTimeout + 3s);
}

// A server that answers READDIR with full NAME packets for ever: the listing fails once its
// entries or their names pass the bound, and the handle is closed.
TEST(SftpScriptedPeer, AListingWithoutEndFailsAtItsBound) {
  // The lengths decide which bound is met first. A million 8-byte names are only 8000000 bytes, so
  // the entry count stops them. At 255 bytes the 263173rd name passes 67108864 bytes, far below a
  // million entries.
  struct Case {
    const char* what;
    std::size_t name_length;
    std::string text;
  } cases[] = {
      {"many short names", 8, "Folder too large: more than 1000000 entries"},
      {"long names", 255, "Folder too large: names of more than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt(4, 1);
    testing::ScriptedPeer peer(rt.executor());
    auto session = testing::start_on(rt, peer);
    session->set_timeout(60s);
    auto listing = asio::co_spawn(rt.executor(), session->list("/endless"), asio::use_future);
    // As many entries as fit in a packet well under the client's largest.
    std::size_t per_packet = (wire::kMaxMessage - 4096) / (4 + c.name_length + 4 + 4);
    std::string names;
    {
      // An entry is a length and the name, an empty second string and zero flags: 4 + 8 + 4 + 4 =
      // 20 bytes for short names, the divisor used above. The packet is built once with id 0,
      // which is replaced in each answer.
      wire::PacketWriter w(wire::NAME);
      w.u32(0).u32(static_cast<std::uint32_t>(per_packet));
      for (std::size_t i = 0; i < per_packet; ++i) {
        std::string n = std::to_string(i);
        // Padding gives the exact length that the byte count relies on, while the leading number
        // keeps names within a packet apart.
        n.resize(c.name_length, 'x');
        w.str(n).str("").u32(0);
      }
      names = std::move(w).finish();
    }
    std::uint64_t sent = 0;
    bool closed = false;
    // The peer answers whatever arrives until the client closes the handle, so the loop's end
    // itself shows that a CLOSE was sent.
    while (!closed) {
      auto p = peer.read_packet();
      if (p.type == wire::OPENDIR) {
        wire::PacketWriter h(wire::HANDLE);
        h.u32(p.id).str("h");
        peer.send(std::move(h).finish());
      } else if (p.type == wire::READDIR) {
        // The margin of two packets leaves room for the answer that crosses the bound. Without
        // these checks a client with no bound would keep the loop going for ever.
        ASSERT_LT(sent, SftpSession::kMaxListEntries + 2 * per_packet) << "no bound on the entries";
        ASSERT_LT(sent * c.name_length, SftpSession::kMaxListNameBytes + 2 * wire::kMaxMessage)
            << "no bound on the name bytes";
        std::string answer = names;
        // Bytes 0 to 3 are the length and byte 4 the type, so the id sits in 5 to 8, highest byte
        // first. A copy is patched, which leaves the prepared packet as it was.
        answer[5] = static_cast<char>(p.id >> 24), answer[6] = static_cast<char>(p.id >> 16);
        answer[7] = static_cast<char>(p.id >> 8), answer[8] = static_cast<char>(p.id);
        peer.send(answer);
        sent += per_packet;
      } else {
        ASSERT_EQ(p.type, wire::CLOSE);
        // The CLOSE gets no answer, and the listing must still fail with the text about its bound.
        closed = true;
      }
    }
    try {
      listing.get();
      ADD_FAILURE() << "listed";
    } catch (const AppError& e) {
      EXPECT_EQ(e.detail(), c.text);
    }
  }
}

}  // namespace
}  // namespace quorvel
