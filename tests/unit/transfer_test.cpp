// The transfer engine's own rules: throttled progress, the end event, the copy loop, and the
// local side (walk, free names, partial files).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "files/local.hpp"
#include "files/transfer.hpp"
#include "support/byte_reads.hpp"
#include "support/recording_host.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using files::Transfer;
using testing::run_sync;
using namespace std::chrono_literals;

// A scratch folder that lives as long as the object. remove_all deletes links themselves and does
// not follow them, so links a test plants inside cannot take their targets with them.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorvel-transfer-XXXXXX";
    // mkdtemp writes the chosen letters over the X's in place, so the template has to be a
    // writable array.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Creates missing parent folders first, so a test can name a deep path in one call. An existing
  // file at that path is truncated and rewritten.
  void file(const fs::path& rel, const std::string& content = "") const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// A path that cannot be opened also gives an empty string, so comparing with "" does not prove
// that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A transfer driven by a clock that moves when a test assigns it. The members are built in order,
// so t comes last: it takes the host, the flag and the pool. Its clock function captures this, so
// a Fixture must stay where it was built.
struct Fixture {
  Runtime rt{2};
  testing::RecordingHost host;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  Transfer::Clock::time_point clock{};
  Transfer t{host, "t1", flag, rt.blocking(), [this] { return clock; }};
  // Filters the recorded events down to the progress payloads, in the order they were emitted. It
  // returns copies, so a result taken earlier does not grow with later events.
  std::vector<nlohmann::ordered_json> progress() {
    std::vector<nlohmann::ordered_json> out;
    for (auto& [name, payload] : host.events())
      if (name == "transfer-progress") out.push_back(payload);
    return out;
  }
};

TEST(TransferEngine, UnforcedProgressNeedsMoreThan200Ms) {
  Fixture f;
  struct Step {
    std::chrono::milliseconds at;  // since the start
    bool force;
    bool emits;
  };
  // The span restarts at every emission only.
  std::vector<Step> steps = {{150ms, false, false}, {200ms, false, false}, {201ms, false, true},
                             {300ms, true, true},   {500ms, false, false}, {501ms, false, true},
                             {501ms, true, true}};
  std::size_t expected = 0;
  auto start = f.clock;
  // The first span runs from the start: 150 and 200 ms are silent and 201 emits. The forced event
  // at 300 restarts the span, so 500 is exactly 200 ms later and silent, while 501 emits. The last
  // forced step emits with no time passed at all.
  for (const Step& s : steps) {
    f.clock = start + s.at;
    f.t.progress("a", s.force);
    // A bool adds 0 or 1, so expected is the number of events due so far.
    expected += s.emits;
    EXPECT_EQ(f.progress().size(), expected) << s.at.count() << " ms";
  }
  // The counters are plain public fields, and an event reports them as they stand: 5 bytes done of
  // a total of 0 is passed on unchanged. Comparing the dumped text also fixes the order of the
  // keys.
  f.t.done_bytes = 5;
  f.t.total_files = 2;
  f.t.progress("x/y", true);
  EXPECT_EQ(f.host.events().back().second.dump(),
            R"({"id":"t1","file":"x/y","doneBytes":5,"totalBytes":0,"doneFiles":0,"totalFiles":2})");
}

TEST(TransferEngine, TheEndEventCarriesAnErrorOnlyWhenNotCancelled) {
  struct Case {
    bool failed, cancelled;
    const char* json;
  };
  for (const Case& c : {Case{false, false, R"({"id":"t1","error":null,"cancelled":false,"files":3})"},
                        Case{true, false, R"({"id":"t1","error":"文件操作失败：Failure","cancelled":false,"files":3})"},
                        Case{true, true, R"({"id":"t1","error":null,"cancelled":true,"files":3})"},
                        Case{false, true, R"({"id":"t1","error":null,"cancelled":true,"files":3})"}}) {
    Fixture f;
    f.t.done_files = 3;
    f.flag->store(c.cancelled);
    // The raised flag outranks the error: with both present the event has a null error and
    // cancelled true. The count of finished files is reported in all four cases.
    f.t.finish(c.failed ? std::optional(AppError::sftp("Failure")) : std::nullopt);
    ASSERT_EQ(f.host.events().size(), 1u);
    EXPECT_EQ(f.host.events()[0].first, "transfer-done");
    EXPECT_EQ(f.host.events()[0].second.dump(), c.json);
  }
  // Plain unsigned addition would wrap here: UINT64_MAX - 1 plus 5 gives 3.
  EXPECT_EQ(files::add_saturating(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(files::add_saturating(2, 3), 5u);
}

// A source of `size` bytes in reads of at most `piece`, failing at read number `fail_at`, and
// raising `raise` when it hands out read number `raise_at`.
class FakeSource : public files::ByteSource {
 public:
  // Read numbers start at 1, so the default of -1 matches no read and turns that behaviour off. A
  // caller that sets raise_at must also pass the flag, since it is dereferenced without a check.
  FakeSource(std::size_t size, std::size_t piece, int fail_at = -1, std::atomic<bool>* raise = nullptr,
             int raise_at = -1)
      : left_(size), piece_(piece), fail_at_(fail_at), raise_(raise), raise_at_(raise_at) {}
  awaitable<std::size_t> read(std::span<std::byte> buf) override {
    // Counted before the failure check, so a refused read is included in reads.
    ++reads;
    if (reads == fail_at_) throw AppError::sftp("Failure: read refused");
    // The flag goes up before the bytes are handed over, so the caller receives this piece with
    // the flag already raised.
    if (reads == raise_at_) raise_->store(true);
    // Once left_ is 0 this gives 0, which is how a source reports its end. The buffer's contents
    // are left untouched, as these tests look at counts and not at bytes.
    std::size_t n = std::min({buf.size(), left_, piece_});
    left_ -= n;
    co_return n;
  }
  int reads = 0;

 private:
  std::size_t left_, piece_;
  int fail_at_;
  std::atomic<bool>* raise_;
  int raise_at_;
};

class FakeSink : public files::ByteSink {
 public:
  explicit FakeSink(bool fail_shutdown = false) : fail_shutdown_(fail_shutdown) {}
  awaitable<void> write(std::span<const std::byte> data) override {
    bytes += data.size();
    co_return;
  }
  awaitable<void> shutdown() override {
    // Throws before shut is set, so shut is true only after a shutdown that succeeded.
    if (fail_shutdown_) throw AppError::sftp("Permission denied: refused");
    shut = true;
    co_return;
  }
  std::size_t bytes = 0;
  bool shut = false;

 private:
  bool fail_shutdown_;
};

TEST(TransferEngine, CopyCountsChunksAndEndsWithOneForcedEvent) {
  {  // an empty file: one pass, one forced event
    Fixture f;
    FakeSource src(0, Transfer::kChunk);
    FakeSink sink;
    run_sync(f.rt, f.t.copy(src, sink, "empty"));
    EXPECT_TRUE(sink.shut);
    EXPECT_EQ(f.t.done_files, 1u);
    EXPECT_EQ(f.t.done_bytes, 0u);
    ASSERT_EQ(f.progress().size(), 1u);
    EXPECT_EQ(f.progress()[0]["doneFiles"], 1);
  }
  {  // reads are at most one chunk; short reads are fine
    Fixture f;
    // The extra 10 bytes keep the size off a multiple of the chunk, so the copy has to count what
    // each read returned and not the size it asked for.
    FakeSource src(3 * Transfer::kChunk + 10, 100000);
    FakeSink sink;
    run_sync(f.rt, f.t.copy(src, sink, "big"));
    EXPECT_EQ(sink.bytes, 3 * Transfer::kChunk + 10);
    EXPECT_EQ(f.t.done_bytes, 3 * Transfer::kChunk + 10);
    EXPECT_EQ(f.progress().size(), 1u);  // the clock stands still: only the forced one
  }
}

TEST(TransferEngine, CopyFailuresAndCancel) {
  {  // the flag raised while a chunk is read: that chunk is written and counted, then it stops
    Fixture f;
    FakeSource src(10 * Transfer::kChunk, Transfer::kChunk, -1, f.flag.get(), 2);
    FakeSink sink;
    try {
      run_sync(f.rt, f.t.copy(src, sink, "x"));
      // FAIL records a fatal failure and returns from the test. It throws nothing, so the catch
      // below cannot swallow it.
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Msg);
      EXPECT_EQ(e.detail(), "已取消");
    }
    // Ten chunks were on offer, so a count of 2 shows that the flag was looked at before a third
    // read was asked for.
    EXPECT_EQ(src.reads, 2);
    EXPECT_EQ(f.t.done_bytes, 2 * Transfer::kChunk);
    EXPECT_EQ(f.t.done_files, 0u);
  }
  {  // a read refused mid-file is an I/O failure; what was counted stays
    Fixture f;
    // Reads 1 and 2 deliver a chunk each and read 3 throws, which is why two chunks remain counted
    // below.
    FakeSource src(10 * Transfer::kChunk, Transfer::kChunk, 3);
    FakeSink sink;
    try {
      run_sync(f.rt, f.t.copy(src, sink, "x"));
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Io);
      EXPECT_EQ(e.display(), "文件操作失败：Failure: read refused");
    }
    EXPECT_EQ(f.t.done_bytes, 2 * Transfer::kChunk);
    EXPECT_FALSE(sink.shut);
  }
  {  // a write refused at the shutdown: the file does not count
    Fixture f;
    FakeSource src(10, 10);
    // All ten bytes reach the sink and only its shutdown fails. The file count and the forced
    // event must therefore come after the shutdown, or a file the far side refused would be
    // reported as done.
    FakeSink sink(/*fail_shutdown=*/true);
    EXPECT_THROW(run_sync(f.rt, f.t.copy(src, sink, "x")), AppError);
    EXPECT_EQ(f.t.done_files, 0u);
    EXPECT_TRUE(f.progress().empty());
  }
}

TEST(LocalSide, LastNames) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Trailing slashes and a trailing "." are ignored, so "a//" and "a/." both give "a". A path
  // ending in ".." has no name of its own and gives the empty string, even when a folder stands
  // before it.
  for (const Case& c : {Case{"/a/b.txt", "b.txt"}, Case{"/a/b/", "b"}, Case{"a//", "a"}, Case{"a/.", "a"},
                        Case{"x", "x"}, Case{"/", ""}, Case{"", ""}, Case{".", ""}, Case{"a/..", ""},
                        Case{"..", ""}, Case{"./y", "y"}})
    EXPECT_EQ(files::last_name(c.path), c.name) << c.path;
}

TEST(LocalSide, WalkSortsByBytesAndSkipsWhatIsNoFileOrFolder) {
  TempDir d;
  d.file("docs/b.txt", "bb");
  d.file("docs/a/c.txt", "c");
  fs::create_directories(d.path() / "docs/e");
  d.file("docs-old", "12345");
  d.file("docs.txt");
  d.file("Docs/x");
  d.file("docs/.hidden", "h");
  d.file(std::string("docs/bad\xff") + "name", "z");
  // The two links and the pipe must be missing from the result. The link is also passed as a
  // source of its own below, where it is skipped as well and is not an error.
  fs::create_symlink("b.txt", d.path() / "docs/link");
  fs::create_directory_symlink(d.path() / "docs/a", d.path() / "docs/dirlink");
  ASSERT_EQ(::mkfifo((d.path() / "docs/fifo").c_str(), 0600), 0);
  auto p = [&](const char* rel) { return (d.path() / rel).string(); };
  auto walk = files::walk_local({p("docs"), p("docs-old"), p("docs.txt"), p("Docs"), p("docs/link")});
  std::vector<std::string> rel;
  for (auto& e : walk.entries) rel.push_back(e.relative + (e.is_dir ? "/" : ""));
  // One order runs over all sources together, whatever order they were passed in. Capitals sort
  // before small letters, and '-' (0x2d), '.' (0x2e) and '/' (0x2f) follow each other, so docs-old
  // and docs.txt land between the folder docs and its contents. The slash after folder names is
  // added by this test and plays no part in the sorting.
  EXPECT_EQ(rel, (std::vector<std::string>{"Docs/", "Docs/x", "docs/", "docs-old", "docs.txt", "docs/.hidden",
                                           "docs/a/", "docs/a/c.txt", "docs/b.txt", "docs/bad\uFFFDname",
                                           "docs/e/"}));
  // b.txt 2, c.txt 1, docs-old 5, .hidden 1 and the oddly named file 1. The remaining files are
  // empty, and links and the pipe add nothing.
  EXPECT_EQ(walk.total_bytes, 2u + 1 + 5 + 1 + 1);
  // The odd name is still read from its real path.
  for (auto& e : walk.entries)
    if (e.relative == "docs/bad\uFFFDname") EXPECT_EQ(slurp(e.local), "z");

  // None of these has a last name to use at the remote end. The valid source in front does not
  // help: one bad source fails the whole call.
  for (const char* bad : {"/", ".", "..", "a/.."}) {
    try {
      files::walk_local({p("docs"), bad});
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), "无效的路径") << bad;
    }
  }
  try {
    // A source that does not exist is an error, unlike a link, which is passed over in silence.
    files::walk_local({p("missing")});
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
    EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  }
}

TEST(LocalSide, FreeNamesAndPartialNames) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string result;
  };
  // The number goes in front of the last dot, so archive.tar.gz becomes "archive.tar (1).gz". A
  // leading dot does not start an extension, which puts the number at the end of .bashrc, while a
  // trailing dot counts as one and stays last.
  std::vector<Case> cases = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (1).pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {".bashrc", {".bashrc"}, ".bashrc (1)"},
      {"photos", {"photos/"}, "photos (1)"},
      {"notes.", {"notes."}, "notes (1)."},
      // a partial file left by someone else takes the name too
      {"big.iso", {"big.iso.quorvel-part"}, "big (1).iso"},
      // so does a link, even a dangling one
      {"a.txt", {"@a.txt"}, "a (1).txt"},
  };
  for (const Case& c : cases) {
    TempDir d;
    // How the taken names are coded: a trailing slash makes a folder, a leading @ a link to a
    // target that does not exist, and anything else a file.
    for (const std::string& t : c.taken) {
      if (t.back() == '/')
        fs::create_directory(d.path() / t.substr(0, t.size() - 1));
      else if (t[0] == '@')
        fs::create_symlink("/nonexistent/target", d.path() / t.substr(1));
      else
        d.file(t, "old");
    }
    EXPECT_EQ(files::free_local(d.path(), c.name), d.path() / c.result) << c.name;
  }
  // The suffix is added to the whole name and does not replace the extension, so "notes." ends up
  // with two dots.
  for (auto [from, to] : {std::pair{"report.pdf", "report.pdf.quorvel-part"}, {"README", "README.quorvel-part"},
                          {".bashrc", ".bashrc.quorvel-part"}, {"notes.", "notes..quorvel-part"}})
    EXPECT_EQ(files::partial_path(fs::path("/d") / from), fs::path("/d") / to);
}

TEST(LocalSide, PartialFilesNeverTouchAnotherFile) {
  Runtime rt{2};
  TempDir d;
  const std::string victim = (d.path() / "victim").string();
  d.file("victim", "precious");
  // A link planted at the partial name is not followed: the next number is used.
  fs::create_symlink(victim, d.path() / "x.bin.quorvel-part");
  auto dir = run_sync(rt, files::LocalDir::open(rt.blocking(), d.path(), false));
  auto pf = run_sync(rt, files::PartialFile::create(rt.blocking(), dir, "x.bin", 0));
  // The number belongs to the final name and the suffix follows it, so the partial file already
  // shows the name it is meant to get.
  EXPECT_EQ(pf->partial(), d.path() / "x (1).bin.quorvel-part");
  std::string data = "new data";
  run_sync(rt, pf->write(std::as_bytes(std::span(data.data(), data.size()))));
  // A file that appeared meanwhile under the final name is kept; the next free name is taken.
  d.file("x (1).bin", "someone else's");
  d.file("x (2).bin", "and another");
  // Publishing counts on from the number the partial file holds: 1 and 2 are taken by now, so it
  // gets 3. The unnumbered x.bin is not tried again, although no file has that name.
  EXPECT_EQ(run_sync(rt, pf->publish()), d.path() / "x (3).bin");
  EXPECT_EQ(slurp(d.path() / "x (3).bin"), "new data");
  EXPECT_EQ(slurp(d.path() / "x (1).bin"), "someone else's");
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_FALSE(fs::exists(d.path() / "x (1).bin.quorvel-part"));

  // Discarding removes only the partial file it made.
  auto other = run_sync(rt, files::PartialFile::create(rt.blocking(), dir, "y", 0));
  run_sync(rt, other->discard());
  EXPECT_FALSE(fs::exists(d.path() / "y.quorvel-part"));
  // The planted link outlives both the publish and the discard. is_symlink looks at the link
  // itself, so this holds whatever its target is.
  EXPECT_TRUE(fs::is_symlink(d.path() / "x.bin.quorvel-part"));
  EXPECT_EQ(slurp(victim), "precious");

  // Not a folder: an I/O failure.
  try {
    run_sync(rt, files::LocalDir::open(rt.blocking(), d.path() / "victim", false));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Not a directory (os error 20)");
  }
}

// What a local file's ends take and give, whatever its size and however it is asked for: a
// small file is read by its open and a partial file holds its first write.
TEST(LocalSide, LocalEndsCarryEveryByteWhateverTheSize) {
  Runtime rt{2};
  TempDir d;
  auto dir = run_sync(rt, files::LocalDir::open(rt.blocking(), d.path(), false));
  // The sizes below sit one under, at and one over this limit, where reading moves from the open
  // alone to the open plus later reads.
  const std::size_t kAtOpen = files::LocalSource::kReadAtOpen;
  // Gives every round its own file name. With a repeated name, publish would find the earlier
  // output and choose a numbered name, and the check on the path would fail.
  int k = 0;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kAtOpen - 1, kAtOpen, kAtOpen + 1,
                           Transfer::kChunk + 3, std::size_t{700000}}) {
    for (std::size_t ask : {std::size_t{1000}, Transfer::kChunk}) {
      SCOPED_TRACE(std::to_string(size) + " bytes read " + std::to_string(ask) + " at a time");
      std::string content(size, '\0');
      // The pattern repeats every 251 bytes, which does not line up with pieces of 1000 or 4096,
      // so a lost, doubled or swapped piece shows. The size shifts the start: with 4096 bytes the
      // first two values are 80 and 218.
      for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919 + size) % 251);
      const std::string name = "f" + std::to_string(k++);
      d.file(name, content);
      struct stat st {};
      ASSERT_EQ(::stat((d.path() / name).c_str(), &st), 0);
      // The entry carries the file's real device and inode, as a walk would have recorded them.
      files::UploadEntry e{d.path() / name, name, false, st.st_dev, st.st_ino, size};
      auto source = run_sync(rt, files::LocalSource::open(rt.blocking(), e));
      // The open can come back with no source instead of throwing, so this is checked before the
      // pointer is used.
      ASSERT_TRUE(source);
      std::string read = run_sync(rt, testing::drain(*source, ask));
      EXPECT_EQ(read.size(), size);
      // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, which can be
      // 700000 bytes long.
      EXPECT_TRUE(read == content);
      std::vector<std::byte> buf(ask);
      EXPECT_EQ(run_sync(rt, source->read(buf)), 0u);  // and stays at the end

      // The same bytes written in pieces of `ask` arrive whole under the final name.
      auto pf = run_sync(rt, files::PartialFile::create(rt.blocking(), dir, name + ".out", 0));
      // With size 0 the loop writes nothing, and the publish must still leave an empty file. With
      // 4096 bytes in pieces of 1000 there are four full writes and one of 96.
      for (std::size_t at = 0; at < size; at += ask) {
        std::size_t n = std::min(ask, size - at);
        run_sync(rt, pf->write(std::as_bytes(std::span(content.data() + at, n))));
      }
      // Publishing does not depend on this call: the test above publishes straight after its
      // write. Here the order is the full one, with the end of the data announced first.
      run_sync(rt, pf->shutdown());
      EXPECT_EQ(run_sync(rt, pf->publish()), d.path() / (name + ".out"));
      EXPECT_TRUE(slurp(d.path() / (name + ".out")) == content);
    }
  }
  // A partial file discarded after one write leaves nothing, the held bytes included.
  auto pf = run_sync(rt, files::PartialFile::create(rt.blocking(), dir, "gone", 0));
  std::string data = "held";
  run_sync(rt, pf->write(std::as_bytes(std::span(data.data(), data.size()))));
  run_sync(rt, pf->discard());
  EXPECT_FALSE(fs::exists(d.path() / "gone.quorvel-part"));
  EXPECT_FALSE(fs::exists(d.path() / "gone"));
}

TEST(LocalSide, WorkThatTheBlockingPoolCannotFinishIsABackgroundTaskFailure) {
  Runtime rt{2};
  struct Case {
    const char* name;
    std::function<int()> job;
    std::optional<std::string> error;  // the display text, or none when it gives 7
  } cases[] = {
      {"done", [] { return 7; }, std::nullopt},
      {"an error of ours stays as it is", []() -> int { throw AppError::os(ENOSPC); },
       "No space left on device (os error 28)"},
      {"a library's exception", []() -> int { throw std::runtime_error("filesystem error"); },
       "background task failed"},
      {"out of memory", []() -> int { throw std::bad_alloc(); }, "background task failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(run_sync(rt, files::run_local(rt.blocking(), c.job)), 7);
      // Reached only when the job returned, so a case that expects an error fails here if nothing
      // was thrown.
      EXPECT_FALSE(c.error);
    } catch (const AppError& e) {
      // The kind is checked for the replaced exceptions alone. The error that passes through
      // unchanged is checked by its text.
      if (c.error == "background task failed") {
        EXPECT_EQ(e.kind(), AppError::Kind::Io);
      }
      // For the case that should succeed c.error is empty, so any AppError it throws fails this
      // comparison.
      EXPECT_EQ(std::optional<std::string>(e.display()), c.error);
    }
  }
}

}  // namespace
}  // namespace quorvel
