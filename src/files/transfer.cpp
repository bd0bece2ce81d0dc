#include "files/transfer.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "app/host.hpp"
#include "files/list.hpp"
#include "files/local.hpp"
#include "util/text.hpp"

namespace quorvel::files {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const Progress& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["file"] = p.file;
  j["doneBytes"] = p.done_bytes;
  j["totalBytes"] = p.total_bytes;
  j["doneFiles"] = p.done_files;
  j["totalFiles"] = p.total_files;
  return j;
}

nlohmann::ordered_json to_json(const Finished& f) {
  nlohmann::ordered_json j;
  j["id"] = f.id;
  j["error"] = f.error ? nlohmann::ordered_json(*f.error) : nlohmann::ordered_json(nullptr);
  j["cancelled"] = f.cancelled;
  j["files"] = f.files;
  return j;
}

Transfer::Transfer(Host& host, std::string id, std::shared_ptr<std::atomic<bool>> cancel, asio::thread_pool& blocking,
                   std::function<Clock::time_point()> now)
    : host(host), id(std::move(id)), now(std::move(now)), cancel(std::move(cancel)), blocking(blocking) {
  last_emit = this->now();
}

void Transfer::check_cancel() const {
  if (cancelled()) throw AppError::msg("已取消");
}

void Transfer::progress(const std::string& file, bool force) {
  auto t = now();
  if (!force && t - last_emit <= kQuiet) return;
  last_emit = t;
  try {
    host.emit("transfer-progress", to_json(Progress{id, file, done_bytes, total_bytes, done_files, total_files}));
  } catch (const std::exception&) {
  }
}

void Transfer::finish(const std::optional<AppError>& failure) {
  Finished f{id, std::nullopt, cancelled(), done_files};
  if (!f.cancelled && failure) f.error = failure->display();
  try {
    host.emit("transfer-done", to_json(f));
  } catch (const std::exception&) {
  }
}

namespace {

// A failure of either end of a copy, as the copy's I/O failure (keeping the end's own text).
AppError as_io(const AppError& e) {
  if (e.kind() == AppError::Kind::Io) return e;
  return AppError::io(e.display());
}

}  // namespace

awaitable<void> Transfer::copy(ByteSource& from, ByteSink& to, const std::string& name) {
  std::vector<std::byte> buf(kChunk);
  for (;;) {
    check_cancel();
    std::size_t n = 0;
    std::optional<AppError> failed;
    try {
      n = co_await from.read(buf);
    } catch (const AppError& e) {
      failed = as_io(e);
    }
    if (failed) throw *failed;
    if (n == 0) break;
    try {
      co_await to.write(std::span<const std::byte>(buf.data(), n));
    } catch (const AppError& e) {
      failed = as_io(e);
    }
    if (failed) throw *failed;
    done_bytes = add_saturating(done_bytes, n);
    progress(name, false);
  }
  std::optional<AppError> failed;
  try {
    co_await to.shutdown();
  } catch (const AppError& e) {
    failed = as_io(e);
  }
  if (failed) throw *failed;
  ++done_files;
  progress(name, true);
}

// ---- reading through several sessions -----------------------------------------------------

StripedSource::StripedSource(std::vector<SftpFile> files) : files_(std::move(files)) {
  const std::uint64_t n = files_.size();
  for (std::uint64_t i = 0; i < n; ++i) files_[i].read_stripes(i * kStripe, kStripe, n * kStripe);
}

StripedSource::StripedSource(SftpFile first, std::shared_ptr<LateHandles> late)
    : late_(std::move(late)), from_(UINT64_MAX) {
  files_.push_back(std::move(first));
}

void StripedSource::take_late() {
  if (!late_ || !late_->done || late_->files.empty()) return;
  std::vector<SftpFile> more = std::move(late_->files);
  late_->files.clear();
  if (end_) return;
  // Everything the first handle has asked for stays its own; the stripes start after it.
  from_ = (files_[0].ahead() + kStripe - 1) / kStripe * kStripe;
  const std::uint64_t n = 1 + more.size();
  files_[0].read_stripes(from_, kStripe, n * kStripe);
  for (std::uint64_t i = 1; i < n; ++i) {
    more[i - 1].read_stripes(from_ + i * kStripe, kStripe, n * kStripe);
    files_.push_back(std::move(more[i - 1]));
  }
}

void StripedSource::shed() {
  if (files_.size() > 1) {
    files_.erase(files_.begin() + 1, files_.end());
    files_[0].restart_at(pos_);
  }
  from_ = UINT64_MAX;
  if (!late_) return;
  late_->files.clear();
  std::function<void()> let_go = std::move(late_->let_go);
  late_.reset();
  if (let_go) let_go();
}

awaitable<std::size_t> StripedSource::read(std::span<std::byte> buf) {
  if (end_ || buf.empty()) co_return 0;
  if (late_ && late_->give_back) shed();
  take_late();
  SftpFile* f = &files_[0];
  std::uint64_t left;  // bytes to the end of the stripe (or of the part before the stripes)
  if (pos_ < from_) {
    left = from_ - pos_;
  } else {
    f = &files_[((pos_ - from_) / kStripe) % files_.size()];
    left = kStripe - (pos_ - from_) % kStripe;
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
  std::size_t got = 0;
  bool lost = false;  // a handle given back failed before handing out all of its stripe
  while (got < want) {
    // Less than asked only at the end, or before a failure that the next call throws.
    std::size_t n = 0;
    try {
      n = co_await f->read(buf.subspan(got, want - got));
    } catch (const AppError&) {
      if (f == &files_[0] || !late_ || !late_->give_back) throw;
      lost = true;
    }
    if (lost) break;
    if (n == 0) {
      end_ = true;
      break;
    }
    got += n;
  }
  pos_ += got;
  if (lost) {
    shed();
    if (got == 0) co_return co_await read(buf);
  }
  co_return got;
}

namespace {

// Runs `ops` at once on the caller's executor; their results in the order given. The first
// failure (in that order) is thrown once all have ended.
template <class T>
awaitable<std::vector<T>> all_of(std::vector<awaitable<T>> ops) {
  if (ops.empty()) co_return std::vector<T>{};
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<awaitable<T>>(), asio::deferred));
  std::vector<Op> started;
  for (auto& op : ops) started.push_back(asio::co_spawn(ex, std::move(op), asio::deferred));
  auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(started))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  co_return std::move(values);
}

// The handle, or none when the file cannot be opened there or is no longer the file that
// `first` describes (replaced meanwhile: its name now leads to another).
awaitable<std::optional<SftpFile>> open_same_file(SftpSession* session, std::string path, SftpAttrs first) {
  try {
    SftpFile f = co_await session->open_file(std::move(path), open_flags::read);
    SftpAttrs a = co_await f.fstat();
    if (a.size == first.size && a.mtime == first.mtime) co_return std::optional<SftpFile>(std::move(f));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// One more session, or none when the connection lends no more.
awaitable<LentSession> try_lend(std::function<awaitable<LentSession>(std::function<void()>)> open,
                                std::function<void()> give_back) {
  try {
    co_return co_await open(std::move(give_back));
  } catch (const std::exception&) {
  }
  co_return LentSession{};
}

// The further sessions that one large file is read through, while it is.
struct Extras {
  std::vector<LentSession> sessions;
  bool gone = false;  // the file is done: whatever comes now goes at once
};

// Opens up to `count` lent sessions and `path` on each into `late`, each handle checked to be
// the file that the first one reads (`first`, its FSTAT). What fails to open, or is another
// file, is left out (and its session goes): the file is then read through fewer handles.
awaitable<void> join_readers(std::shared_ptr<Extras> extras, std::shared_ptr<LateHandles> late,
                             std::function<awaitable<LentSession>(std::function<void()>)> open, std::string path,
                             std::size_t count, SftpAttrs first) {
  auto ex = co_await asio::this_coro::executor;
  // Asked from any thread: the source gives its handles back at its next read.
  auto give_back = [ex, weak = std::weak_ptr<LateHandles>(late)] {
    asio::post(ex, [weak] {
      if (auto l = weak.lock()) l->give_back = true;
    });
  };
  std::vector<awaitable<LentSession>> opens;
  for (std::size_t i = 0; i < count; ++i) opens.push_back(try_lend(open, give_back));
  std::vector<LentSession> got = co_await all_of(std::move(opens));
  std::erase_if(got, [](const LentSession& s) { return !s.session; });
  std::vector<awaitable<std::optional<SftpFile>>> files;
  if (!extras->gone && !late->give_back)
    for (auto& s : got) files.push_back(open_same_file(s.session.get(), path, first));
  std::vector<std::optional<SftpFile>> handles = co_await all_of(std::move(files));
  late->done = true;
  if (extras->gone || late->give_back) co_return;  // `got` goes with this frame
  for (std::size_t i = 0; i < handles.size(); ++i) {
    if (!handles[i]) continue;  // its session goes below
    late->files.push_back(std::move(*handles[i]));
    extras->sessions.push_back(std::move(got[i]));
  }
  late->let_go = [weak = std::weak_ptr<Extras>(extras)] {
    if (auto e = weak.lock()) e->sessions.clear();
  };
}

}  // namespace

// ---- upload ---------------------------------------------------------------------------------

namespace {

// The walk's entries in order, on the session's answer executor (see upload()).
awaitable<void> upload_entries(SftpSession& session, const LocalWalk& walk, const std::string& target, Transfer& t) {
  for (const UploadEntry& e : walk.entries) {
    t.check_cancel();
    std::string remote = join_path(target, e.relative);
    if (e.is_dir) {
      if (!co_await session.exists(remote)) co_await session.mkdir(remote);
      continue;
    }
    auto local = co_await LocalSource::open(t.blocking, e);
    if (!local) {  // no longer the regular file the walk saw: skipped, and no longer counted
      t.total_files -= 1;
      t.total_bytes -= std::min(t.total_bytes, e.size);
      continue;
    }
    SftpFile file = co_await session.open_file(
        remote, open_flags::write | open_flags::create | open_flags::truncate);
    RemoteSink sink(file);
    co_await t.copy(*local, sink, e.relative);
  }
}

}  // namespace

awaitable<void> upload(SftpSession& session, const std::vector<std::string>& sources, const std::string& target,
                       Transfer& t) {
  LocalWalk walk = walk_local(sources);
  t.total_bytes = walk.total_bytes;
  t.total_files = static_cast<std::uint64_t>(
      std::count_if(walk.entries.begin(), walk.entries.end(), [](const UploadEntry& e) { return !e.is_dir; }));
  t.progress("", true);
  // The copying runs where the session's answers arrive: each answer goes on with the next
  // request on the thread that read it. The walk above stays off that thread.
  co_await asio::co_spawn(session.answer_executor(), upload_entries(session, walk, target, t), asio::use_awaitable);
}

// ---- download -------------------------------------------------------------------------------

namespace {

// A folder of the download on this computer, open once it has been made: what goes into it
// is made in its descriptor, never by its path.
struct LocalFolder {
  std::shared_ptr<LocalDir> dir;
};

struct DownloadItem {
  std::string remote;        // the server's bytes, to address it
  fs::path dir;              // the local folder it goes into
  std::shared_ptr<LocalFolder> into{};  // that folder; none: the target folder
  std::string name;          // its local name there (text)
  std::uint64_t number = 0;  // the free " (n)" chosen for a source; 0 inside folders
  bool is_dir = false;
  std::uint64_t size = 0;
  // While listing: its LSTAT answer when that was asked ahead, with its siblings'.
  std::optional<std::variant<SftpAttrs, AppError>> attrs;
  std::shared_ptr<LocalFolder> made{};  // a folder's own, for what it holds
  fs::path local() const { return dir / numbered(name, number); }
};

// Component-wise byte order of local paths: a folder comes right before what is inside it.
bool local_before(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// Files from this size on are read through several sessions, by this many at most (the
// transfer's own and those the connection lends, conn/spares.hpp).
constexpr std::uint64_t kStripedFrom = 8 << 20;
constexpr std::size_t kReaders = 4;

// A remote file read through its one handle, owned.
class RemoteFileSource : public ByteSource {
 public:
  explicit RemoteFileSource(SftpFile f) : f_(std::move(f)) {}
  awaitable<std::size_t> read(std::span<std::byte> buf) override { return f_.read(buf); }

 private:
  SftpFile f_;
};

// Entries that cannot be a local name ("", ".", "..", "/" or NUL inside) and names with "\\".
bool skipped_child(std::string_view name) {
  return !local_name_ok(name) || name.find('\\') != std::string_view::npos;
}

}  // namespace

namespace {

// The listed items in order, on the session's answer executor (see download()).
awaitable<void> download_items(SftpSession& session, std::vector<DownloadItem>& items, const fs::path& target,
                               Transfer& t) {
  // Large files are read through this session and, as soon as they are open, a few more that
  // the connection lends for as long as the file takes (opened without waiting for them).
  std::shared_ptr<LocalDir> target_dir;  // opened when the first item goes into it
  for (DownloadItem& item : items) {
    t.check_cancel();
    // The sort puts every folder before what it holds, so its folder is open by now.
    std::shared_ptr<LocalDir> dir;
    if (!item.into) {
      if (!target_dir) target_dir = co_await LocalDir::open(t.blocking, target, item.is_dir);
      dir = target_dir;
    } else {
      dir = item.into->dir;
      if (!dir) throw AppError::io("folder not made: " + item.dir.string());
    }
    // A folder stays open while something that goes into it is still to come.
    item.into.reset();
    if (item.is_dir) {
      auto made = std::move(item.made);
      made->dir = (co_await dir->make_child(t.blocking, item.name, item.number, t.cancel)).first;
      continue;
    }
    SftpFile file = co_await session.open_file(item.remote, open_flags::read);
    std::unique_ptr<ByteSource> source;
    std::optional<SftpAttrs> opened;  // what the handle reads, when it is to be striped
    if (item.size >= kStripedFrom && t.open_session) {
      try {
        opened = co_await file.fstat();
      } catch (const AppError&) {
        // read through this handle alone
      }
      if (opened && (!opened->size || !opened->mtime)) opened.reset();  // nothing to compare with
    }
    auto extras = std::make_shared<Extras>();
    struct EndExtras {  // on any way out: the lent sessions go with the file
      std::shared_ptr<Extras> e;
      ~EndExtras() {
        e->gone = true;
        e->sessions.clear();
      }
    } end_extras{extras};
    if (opened) {
      auto late = std::make_shared<LateHandles>();
      asio::co_spawn(co_await asio::this_coro::executor,
                     join_readers(extras, late, t.open_session, item.remote, kReaders - 1, *opened),
                     asio::detached);
      source = std::make_unique<StripedSource>(std::move(file), std::move(late));
    } else {
      source = std::make_unique<RemoteFileSource>(std::move(file));
    }
    auto partial = co_await PartialFile::create(t.blocking, std::move(dir), item.name, item.number, t.cancel);
    std::optional<AppError> failed;
    try {
      co_await t.copy(*source, *partial, text::to_utf8_lossy(item.remote));
    } catch (const AppError& e) {
      failed = e;
    }
    source.reset();
    extras->gone = true;
    extras->sessions.clear();  // given back before the file is published
    if (failed) {
      co_await partial->discard();
      throw *failed;
    }
    try {
      co_await partial->publish();
    } catch (const AppError& e) {
      failed = e;
    }
    if (failed) {
      // A cancel while looking for a free final name leaves nothing of the file behind.
      if (t.cancelled()) co_await partial->discard();
      throw *failed;
    }
  }
}

}  // namespace

awaitable<void> download(SftpSession& session, const std::vector<std::string>& sources, const fs::path& target,
                         Transfer& t) {
  std::vector<DownloadItem> items;
  for (const std::string& source : sources) {
    auto slash = source.rfind('/');
    std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
    if (!local_name_ok(name)) throw AppError::msg("无效的名称：" + name);
    std::uint64_t number = free_number(target, name, t.cancel);
    std::vector<DownloadItem> work{{source, target, nullptr, name, number}};
    while (!work.empty()) {
      DownloadItem item = std::move(work.back());
      work.pop_back();
      t.check_cancel();
      SftpAttrs a;
      if (!item.attrs) {
        a = co_await session.lstat(item.remote);
      } else if (auto* failed = std::get_if<AppError>(&*item.attrs)) {
        throw *failed;
      } else {
        a = std::get<SftpAttrs>(*item.attrs);
      }
      item.attrs.reset();
      if (a.is_dir()) {
        item.is_dir = true;
        item.made = std::make_shared<LocalFolder>();
        fs::path inside = item.local();
        std::string remote = item.remote;
        auto made = item.made;
        items.push_back(std::move(item));
        // The children's attributes are asked for together, one round trip for many.
        std::vector<DownloadItem> children;
        std::vector<std::string> paths;
        for (SftpName& child : co_await session.list(remote)) {
          if (skipped_child(child.name)) continue;
          children.push_back({join_path(remote, child.raw), inside, made, child.name});
          paths.push_back(children.back().remote);
        }
        auto answers = co_await session.lstat_each(std::move(paths), [&t] { t.check_cancel(); });
        for (std::size_t i = 0; i < children.size(); ++i) {
          children[i].attrs = std::move(answers[i]);
          work.push_back(std::move(children[i]));
        }
      } else if (a.is_regular() || !a.permissions) {
        // Regular files, and entries whose kind the server does not tell.
        item.size = a.size.value_or(0);
        items.push_back(std::move(item));
      }
      // Links are not followed; devices, pipes and sockets are not files to copy.
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const DownloadItem& a, const DownloadItem& b) { return local_before(a.local(), b.local()); });
  t.total_bytes = 0;
  t.total_files = 0;
  for (const DownloadItem& i : items) {
    t.total_bytes = add_saturating(t.total_bytes, i.size);
    if (!i.is_dir) ++t.total_files;
  }
  t.progress("", true);

  // As for uploads, the copying runs where the session's answers arrive; the listing and the
  // sort above stay off that thread.
  co_await asio::co_spawn(session.answer_executor(), download_items(session, items, target, t),
                          asio::use_awaitable);
}

}  // namespace quorvel::files
