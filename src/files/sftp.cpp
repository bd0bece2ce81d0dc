#include "files/sftp.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "util/async_lock.hpp"

namespace quorvel::files {

namespace wire = sftp_wire;

namespace sftp_detail {

// An answer: its type and the bytes after the request id (after the type for VERSION).
struct Reply {
  std::uint8_t type = 0;
  std::string body;
};

using Clock = std::chrono::steady_clock;

// One request waiting for its answer, its time-out or the end of the session.
struct Pending {
  std::uint32_t id = 0;
  // Its place among the session's deadlines while it waits (guarded by the session's lock).
  std::optional<std::multimap<Clock::time_point, Pending*>::iterator> due;
  std::mutex m;  // guards everything below
  bool done = false;
  std::optional<Reply> reply;
  std::optional<AppError> error;
  std::optional<quorvel::detail::Resume> waiter;
};

namespace {

void finish(Pending& p, std::optional<Reply> reply, std::optional<AppError> error) {
  std::optional<quorvel::detail::Resume> w;
  {
    std::lock_guard lk(p.m);
    if (p.done) return;
    p.done = true;
    p.reply = std::move(reply);
    p.error = std::move(error);
    w = std::move(p.waiter);
  }
  if (w) std::move (*w)();
}

AppError sftp_error(std::string text) { return AppError::sftp(std::move(text)); }

}  // namespace

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor ex, std::unique_ptr<ByteStream> stream)
      : ex_(std::move(ex)), stream_(std::move(stream)), wake_(ex_, 1), timer_(ex_) {
    std::string nothing;
    ByteStream::SendFailed none;
    direct_ = stream_->send(nothing, none);  // an empty send only asks whether the stream can
  }

  const asio::any_io_executor& executor() const { return ex_; }
  asio::any_io_executor answer_executor() const { return stream_->read_executor(ex_); }

  void set_timeout(std::chrono::steady_clock::duration d) { timeout_ = d.count(); }
  std::chrono::steady_clock::duration timeout() const {
    return std::chrono::steady_clock::duration(timeout_.load());
  }
  SftpLimits limits() const {
    std::lock_guard lk(m_);
    return limits_;
  }
  void set_limits(const SftpLimits& l) {
    std::lock_guard lk(m_);
    limits_ = l;
  }
  bool dead() const {
    std::lock_guard lk(m_);
    return dead_.has_value();
  }

  // The reader runs where the stream's data arrives when the stream offers that (a channel:
  // the connection's thread), so that an answer wakes only the coroutine that waits for it.
  // Requests go to the stream from the thread that makes them; a stream that cannot take them
  // so gets a writer task.
  void run() {
    auto self = shared_from_this();
    asio::co_spawn(stream_->read_executor(ex_), read_loop(self), asio::detached);
    if (!direct_) asio::co_spawn(ex_, write_loop(self), asio::detached);
  }

  // The slot that the VERSION answer fills; INIT goes out first in the queue.
  std::shared_ptr<Pending> expect_version(std::string init) {
    auto p = std::make_shared<Pending>();
    {
      std::lock_guard lk(m_);
      version_ = p;
      add_due(*p);
    }
    put(std::move(init));
    return p;
  }

  // Sends a request whose fields after the id `fill` writes; the answer is awaited with wait().
  // Its time-out runs from now, or, unless `armed`, from a later start_timeout().
  template <class F>
  std::shared_ptr<Pending> request(std::uint8_t type, F&& fill, std::size_t reserve = 64, bool armed = true) {
    std::uint32_t id = next_id_++;
    wire::PacketWriter w(type, reserve);
    w.u32(id);
    fill(w);
    auto pkt = std::move(w).finish();
    auto p = std::make_shared<Pending>();
    p->id = id;
    std::optional<AppError> gone;
    {
      std::lock_guard lk(m_);
      if (dead_) {
        gone = dead_;
      } else {
        pending_[id] = p;
        if (armed) add_due(*p);
      }
    }
    if (gone)
      finish(*p, std::nullopt, std::move(gone));
    else
      put(std::move(pkt));
    return p;
  }

  // A request whose answer nobody waits for (closing a handle on release).
  template <class F>
  void send_only(std::uint8_t type, F&& fill) {
    std::uint32_t id = next_id_++;
    wire::PacketWriter w(type);
    w.u32(id);
    fill(w);
    if (dead()) return;
    put(std::move(w).finish());
  }

  // Waits for the answer of `p`; throws its failure.
  awaitable<Reply> wait(std::shared_ptr<Pending> p) {
    bool done;
    {
      std::lock_guard lk(p->m);
      done = p->done;
    }
    // An answer that is already there is taken without suspending (a suspension would be
    // resumed through a post). The initiation captures a plain pointer (`p` keeps it alive): GCC 12 destroys a lambda
    // temporary in a co_await operand twice, which a captured shared_ptr does not survive.
    if (!done)
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [p = p.get()](auto handler) {
          std::unique_lock lk(p->m);
          if (p->done) {
            lk.unlock();
            quorvel::detail::Resume::from(std::move(handler))();
            return;
          }
          p->waiter.emplace(quorvel::detail::Resume::from(std::move(handler)));
        },
        asio::use_awaitable);
    std::optional<Reply> reply;
    std::optional<AppError> error;
    {
      std::lock_guard lk(p->m);
      reply = std::move(p->reply);
      error = std::move(p->error);
    }
    if (!reply) throw std::move(*error);
    co_return std::move(*reply);
  }

  template <class F>
  awaitable<Reply> call(std::uint8_t type, F&& fill, std::size_t reserve = 64) {
    auto p = request(type, std::forward<F>(fill), reserve);
    Reply r = co_await wait(std::move(p));
    co_return r;
  }

  // Starts the time-out of a request sent without one (nothing once it has its answer).
  void start_timeout(const std::shared_ptr<Pending>& p) {
    std::lock_guard lk(m_);
    auto it = pending_.find(p->id);
    if (it == pending_.end() || it->second != p || p->due) return;  // answered, or timed already
    add_due(*p);
  }

  // Gives up on `p`: its answer, if one comes, is dropped.
  void forget(const std::shared_ptr<Pending>& p) {
    drop(p.get());
    finish(*p, std::nullopt, sftp_error("Cancelled"));
  }

  // Ends the session: every outstanding request fails with `reason`, and so does every later one.
  void end(AppError reason) {
    std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending;
    std::shared_ptr<Pending> version;
    {
      std::lock_guard lk(m_);
      if (dead_) return;
      dead_ = reason;
      pending.swap(pending_);
      version = std::move(version_);
      out_.clear();
      for (auto& [at, p] : due_) p->due.reset();
      due_.clear();
      ++timer_gen_;
      timer_at_ = Clock::time_point::max();
      timer_.cancel();
    }
    for (auto& [id, p] : pending) finish(*p, std::nullopt, reason);
    if (version) finish(*version, std::nullopt, reason);
    notify();
  }

  static awaitable<void> close_stream_of(std::shared_ptr<Core> self) { co_await self->close_stream(); }

  awaitable<void> close_stream() {
    if (stream_closed_.exchange(true)) co_return;
    try {
      co_await stream_->close();
    } catch (...) {
    }
  }

 private:
  void notify() { wake_.try_send(boost::system::error_code{}); }

  // Hands a packet to the stream, straight from this thread when the stream takes it so.
  void put(std::string pkt) {
    if (direct_) {
      ByteStream::SendFailed failed = [w = weak_from_this()](const AppError& e) {
        auto self = w.lock();
        if (!self) return;
        self->end(sftp_error("Connection lost: " + e.detail()));
        asio::co_spawn(self->ex_, close_stream_of(self), asio::detached);
      };
      stream_->send(pkt, failed);
      return;
    }
    {
      std::lock_guard lk(m_);
      if (dead_) return;
      out_.push_back(std::move(pkt));
    }
    notify();
  }

  // Time-outs: every waiting request has its deadline in due_, and one timer is set for the
  // earliest of them. An answer only takes its request out of due_; the timer, once it goes
  // off, fails what is overdue and is set again for the next deadline. Under m_.
  void add_due(Pending& p) {
    auto at = Clock::now() + timeout();
    p.due = due_.emplace_hint(due_.end(), at, &p);
    if (at < timer_at_) set_timer(at);
  }
  void drop_due(Pending& p) {
    if (!p.due) return;
    due_.erase(*p.due);
    p.due.reset();
  }
  void set_timer(Clock::time_point at) {
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([w = weak_from_this(), gen = ++timer_gen_](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->overdue(gen);
    });
  }
  void overdue(std::uint64_t gen) {
    std::vector<std::shared_ptr<Pending>> late;
    {
      std::lock_guard lk(m_);
      if (gen != timer_gen_) return;  // set again since
      timer_at_ = Clock::time_point::max();
      auto now = Clock::now();
      while (!due_.empty() && due_.begin()->first <= now) {
        if (auto gone = take_locked(due_.begin()->second))
          late.push_back(std::move(gone));
        else
          due_.erase(due_.begin());  // its id was taken again (after 2^32 requests): dropped
      }
      if (!due_.empty()) set_timer(due_.begin()->first);
    }
    for (auto& p : late) finish(*p, std::nullopt, sftp_error("Timeout"));
  }

  // Takes `p` out of the waiting requests and the deadlines. Under m_.
  std::shared_ptr<Pending> take_locked(Pending* p) {
    std::shared_ptr<Pending> out;
    if (version_.get() == p) {
      out = std::move(version_);
    } else {
      auto it = pending_.find(p->id);
      if (it == pending_.end() || it->second.get() != p) return nullptr;
      out = std::move(it->second);
      pending_.erase(it);
    }
    drop_due(*out);
    return out;
  }

  void drop(Pending* p) {
    std::lock_guard lk(m_);
    take_locked(p);
  }

  void deliver(const wire::Frame& f) {
    if (f.type == wire::VERSION) {
      std::shared_ptr<Pending> v;
      {
        std::lock_guard lk(m_);
        if (version_) v = take_locked(version_.get());
      }
      if (v) finish(*v, Reply{f.type, std::string(f.rest)}, std::nullopt);
      return;  // a VERSION at any other time is dropped
    }
    auto [id, body] = wire::split_id(f.rest);  // a packet too short for an id breaks the stream
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lk(m_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;  // an answer nobody waits for (any more)
      p = take_locked(it->second.get());
    }
    finish(*p, Reply{f.type, std::string(body)}, std::nullopt);
  }

  static awaitable<void> read_loop(std::shared_ptr<Core> self) {
    std::string buf(256 * 1024, '\0');
    std::size_t have = 0;
    std::optional<AppError> reason;
    try {
      for (;;) {
        std::size_t pos = 0, needed = 0;
        for (;;) {
          wire::Frame f;
          std::size_t used = wire::split_frame(std::string_view(buf.data() + pos, have - pos), f, needed);
          if (used == 0) break;
          self->deliver(f);
          pos += used;
        }
        if (pos > 0) {
          std::memmove(buf.data(), buf.data() + pos, have - pos);
          have -= pos;
        }
        if (needed > buf.size()) buf.resize(needed);
        std::size_t n = co_await self->stream_->read_some(
            std::span<std::byte>(reinterpret_cast<std::byte*>(buf.data() + have), buf.size() - have));
        if (n == 0) {
          reason = sftp_error("Connection lost");
          break;
        }
        have += n;
      }
    } catch (const wire::Error& e) {
      reason = sftp_error(std::string("Bad message: ") + e.what());
    } catch (const AppError& e) {
      reason = sftp_error("Connection lost: " + e.detail());
    } catch (const std::exception& e) {
      reason = sftp_error(std::string("Connection lost: ") + e.what());
    }
    self->end(std::move(*reason));
    co_await self->close_stream();
  }

  static awaitable<void> write_loop(std::shared_ptr<Core> self) {
    constexpr std::size_t kBatch = 64 * 1024;
    std::optional<AppError> reason;
    try {
      for (;;) {
        std::deque<std::string> batch;
        {
          std::lock_guard lk(self->m_);
          if (self->dead_) break;
          batch.swap(self->out_);
        }
        if (batch.empty()) {
          co_await self->wake_.async_receive(asio::use_awaitable);
          continue;
        }
        // Small packets go out together; large ones (writes) on their own, without a copy.
        std::string acc;
        for (auto& pkt : batch) {
          if (acc.size() + pkt.size() <= kBatch) {
            acc += pkt;
            continue;
          }
          if (!acc.empty()) {
            co_await self->stream_->write_all(std::as_bytes(std::span(acc.data(), acc.size())));
            acc.clear();
          }
          if (pkt.size() >= kBatch)
            co_await self->stream_->write_all(std::as_bytes(std::span(pkt.data(), pkt.size())));
          else
            acc = std::move(pkt);
        }
        if (!acc.empty())
          co_await self->stream_->write_all(std::as_bytes(std::span(acc.data(), acc.size())));
      }
    } catch (const AppError& e) {
      reason = sftp_error("Connection lost: " + e.detail());
    } catch (const std::exception& e) {
      reason = sftp_error(std::string("Connection lost: ") + e.what());
    }
    if (reason) {
      self->end(std::move(*reason));
      co_await self->close_stream();
    }
  }

  asio::any_io_executor ex_;
  std::unique_ptr<ByteStream> stream_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
  std::atomic<std::chrono::steady_clock::rep> timeout_{
      std::chrono::steady_clock::duration(SftpSession::kOpenTimeout).count()};
  std::atomic<std::uint32_t> next_id_{1};
  std::atomic<bool> stream_closed_{false};
  bool direct_ = false;  // the stream takes packets from any thread (ByteStream::send)

  mutable std::mutex m_;  // guards everything below
  SftpLimits limits_;
  std::optional<AppError> dead_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  std::shared_ptr<Pending> version_;
  std::deque<std::string> out_;
  std::multimap<Clock::time_point, Pending*> due_;
  asio::steady_timer timer_;
  Clock::time_point timer_at_ = Clock::time_point::max();  // what timer_ is set for
  std::uint64_t timer_gen_ = 0;
};

}  // namespace sftp_detail

namespace {

using sftp_detail::Reply;

// Runs a decoder; a malformed body is the request's failure.
template <class F>
auto decode(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const wire::Error& e) {
    throw AppError::sftp(std::string("Bad message: ") + e.what());
  }
}

[[noreturn]] void unexpected() { throw AppError::sftp("Unexpected packet"); }

// A STATUS where something else was expected: its failure ("OK" is no answer either).
[[noreturn]] void fail_with(const Reply& r) {
  if (r.type != wire::STATUS) unexpected();
  auto st = decode([&] { return wire::decode_status(r.body); });
  if (st.code == wire::FX_OK) unexpected();
  throw AppError::sftp(wire::status_text(st));
}

void expect_ok(const Reply& r) {
  if (r.type != wire::STATUS) unexpected();
  auto st = decode([&] { return wire::decode_status(r.body); });
  if (st.code != wire::FX_OK) throw AppError::sftp(wire::status_text(st));
}

std::string expect_handle(const Reply& r) {
  if (r.type != wire::HANDLE) fail_with(r);
  return decode([&] { return wire::decode_handle(r.body); });
}

auto path_only(std::string_view path) {
  return [path](wire::PacketWriter& w) { w.str(path); };
}

}  // namespace

// ---- SftpFile ------------------------------------------------------------------------------

struct SftpFile::State {
  std::shared_ptr<sftp_detail::Core> core;
  std::string handle;
  bool open = true;
  std::uint32_t max_read = 0, max_write = 0;

  struct Out {
    std::shared_ptr<sftp_detail::Pending> p;
    std::size_t len;
  };
  std::uint64_t write_off = 0;
  std::deque<Out> writes;
  std::size_t write_bytes = 0;
  std::optional<AppError> write_error;

  struct In {
    std::shared_ptr<sftp_detail::Pending> p;
    std::uint64_t off;
    std::uint32_t len;
  };
  std::uint64_t read_next = 0;
  std::uint64_t stripe_first = 0, stripe = 0, stride = 0;  // stripe 0: the whole file
  std::deque<In> reads;
  std::size_t read_bytes = 0;
  std::size_t allowed = 1;  // requests in flight; doubles with every full answer
  bool eof = false;
  std::optional<AppError> read_error;
  std::string ready;  // the last DATA answer; [ready_pos, ready_end) not yet handed out
  std::size_t ready_pos = 0, ready_end = 0;

  void send_read(std::uint64_t off, std::uint32_t len, bool front) {
    auto p = core->request(wire::READ, [&](wire::PacketWriter& w) { w.str(handle).u64(off).u32(len); });
    In in{std::move(p), off, len};
    if (front)
      reads.push_front(std::move(in));
    else
      reads.push_back(std::move(in));
    read_bytes += len;
  }
  void drop_reads() {
    for (auto& in : reads) core->forget(in.p);
    reads.clear();
    read_bytes = 0;
  }
  ~State() {
    if (!core) return;
    drop_reads();
    for (auto& out : writes) core->forget(out.p);
    if (open) core->send_only(wire::CLOSE, [&](wire::PacketWriter& w) { w.str(handle); });
  }
};

SftpFile::SftpFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
SftpFile::SftpFile(SftpFile&&) noexcept = default;
SftpFile& SftpFile::operator=(SftpFile&&) noexcept = default;
SftpFile::~SftpFile() = default;

bool SftpFile::is_open() const { return s_ && s_->open; }

awaitable<SftpAttrs> SftpFile::fstat() {
  if (!s_ || !s_->open) throw AppError::sftp("File closed");
  Reply r = co_await s_->core->call(wire::FSTAT, [&](wire::PacketWriter& w) { w.str(s_->handle); });
  if (r.type != wire::ATTRS) fail_with(r);
  co_return decode([&] { return wire::decode_attrs_body(r.body); });
}

void SftpFile::fill_reads() {
  auto& s = *s_;
  while (s.reads.size() < s.allowed && s.read_bytes + s.max_read <= kWindowBytes) {
    std::uint32_t len = s.max_read;
    if (s.stripe) {
      std::uint64_t left = s.read_next < s.stripe_first
                               ? s.stripe_first - s.read_next  // the plain part before the stripes
                               : s.stripe - (s.read_next - s.stripe_first) % s.stride;
      if (left < len) len = static_cast<std::uint32_t>(left);
    }
    s.send_read(s.read_next, len, false);
    s.read_next += len;
    // At the end of a stripe, on to the start of the next one.
    if (s.stripe && s.read_next > s.stripe_first && (s.read_next - s.stripe_first) % s.stride == s.stripe)
      s.read_next += s.stride - s.stripe;
  }
}

void SftpFile::read_stripes(std::uint64_t first, std::uint64_t stripe, std::uint64_t stride) {
  auto& s = *s_;
  s.stripe_first = first;
  s.stripe = stripe;
  s.stride = stride;
  // A fresh file starts where its stripes do; one that is being read goes on up to there.
  if (s.read_next == 0 && s.reads.empty() && s.ready_pos == s.ready_end) s.read_next = first;
}

std::uint64_t SftpFile::ahead() const { return s_->read_next; }

void SftpFile::restart_at(std::uint64_t offset) {
  auto& s = *s_;
  s.drop_reads();
  s.ready.clear();
  s.ready_pos = s.ready_end = 0;
  s.stripe_first = s.stripe = s.stride = 0;
  s.read_next = offset;
  s.eof = false;
}

awaitable<std::size_t> SftpFile::read(std::span<std::byte> buf) {
  if (!s_ || !s_->open) throw AppError::sftp("File closed");
  auto& s = *s_;
  std::size_t n = 0;
  while (n < buf.size()) {
    if (s.ready_pos < s.ready_end) {
      std::size_t k = std::min(buf.size() - n, s.ready_end - s.ready_pos);
      std::memcpy(buf.data() + n, s.ready.data() + s.ready_pos, k);
      s.ready_pos += k;
      n += k;
      continue;
    }
    if (s.eof || s.read_error) break;
    fill_reads();
    auto in = std::move(s.reads.front());
    s.reads.pop_front();
    s.read_bytes -= in.len;
    try {
      Reply r = co_await s.core->wait(in.p);
      if (r.type == wire::DATA) {
        auto data = decode([&] { return wire::decode_data(r.body); });
        if (data.empty() || data.size() > in.len)
          throw AppError::sftp("Bad message: read answer of " + std::to_string(data.size()) + " bytes");
        std::size_t off = static_cast<std::size_t>(data.data() - r.body.data()), len = data.size();
        s.ready = std::move(r.body);
        s.ready_pos = off;
        s.ready_end = off + len;
        if (len < in.len)  // a short read: ask again for the rest before anything later
          s.send_read(in.off + len, static_cast<std::uint32_t>(in.len - len), true);
        else
          s.allowed = std::min(s.allowed * 2, kMaxRequests);
      } else if (r.type == wire::STATUS) {
        auto st = decode([&] { return wire::decode_status(r.body); });
        if (st.code != wire::FX_EOF) fail_with(r);
        s.eof = true;
        s.drop_reads();
      } else {
        unexpected();
      }
    } catch (const AppError& e) {
      s.read_error = e;
      s.drop_reads();
    }
  }
  // Bytes already taken are handed out; the failure shows at the next call.
  if (n == 0 && s.read_error) throw *s.read_error;
  co_return n;
}

awaitable<void> SftpFile::reap_write() {
  auto& s = *s_;
  auto out = std::move(s.writes.front());
  s.writes.pop_front();
  s.write_bytes -= out.len;
  try {
    Reply answer = co_await s.core->wait(out.p);
    expect_ok(answer);
  } catch (const AppError& e) {
    if (!s.write_error) s.write_error = e;
  }
}

awaitable<void> SftpFile::write(std::span<const std::byte> data) {
  if (s_ && s_->write_error) throw *s_->write_error;
  if (!s_ || !s_->open) throw AppError::sftp("File closed");
  auto& s = *s_;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t k = std::min<std::size_t>(data.size() - pos, s.max_write);
    std::string_view chunk(reinterpret_cast<const char*>(data.data() + pos), k);
    auto p = s.core->request(
        wire::WRITE, [&](wire::PacketWriter& w) { w.str(s.handle).u64(s.write_off).str(chunk); },
        k + s.handle.size() + 32);
    s.writes.push_back({std::move(p), k});
    s.write_bytes += k;
    s.write_off += k;
    pos += k;
    while (s.writes.size() >= kMaxRequests || s.write_bytes > kWindowBytes) co_await reap_write();
    if (s.write_error) throw *s.write_error;
  }
}

awaitable<void> SftpFile::shutdown() {
  if (!s_) co_return;
  auto& s = *s_;
  if (!s.open) {
    if (s.write_error) throw *s.write_error;
    co_return;
  }
  while (!s.writes.empty()) co_await reap_write();
  s.drop_reads();
  s.open = false;
  std::optional<AppError> close_error;
  try {
    Reply answer = co_await s.core->call(wire::CLOSE, [&](wire::PacketWriter& w) { w.str(s.handle); });
    expect_ok(answer);
  } catch (const AppError& e) {
    close_error = e;
  }
  if (s.write_error) throw *s.write_error;
  if (close_error) throw *close_error;
}

// ---- SftpSession ---------------------------------------------------------------------------

SftpSession::SftpSession(std::shared_ptr<sftp_detail::Core> core) : core_(std::move(core)) {}

SftpSession::~SftpSession() {
  core_->end(AppError::sftp("Session closed"));
  asio::co_spawn(core_->executor(), sftp_detail::Core::close_stream_of(core_), asio::detached);
}

awaitable<std::unique_ptr<SftpSession>> SftpSession::start(std::unique_ptr<ByteStream> stream) {
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<sftp_detail::Core>(ex, std::move(stream));
  std::unique_ptr<SftpSession> session(new SftpSession(core));  // ends the session on failure
  wire::PacketWriter init(wire::INIT);
  init.u32(wire::kVersion);
  auto v = core->expect_version(std::move(init).finish());
  core->run();
  Reply r = co_await core->wait(v);
  auto ver = decode([&] { return wire::decode_version(r.body); });
  if (ver.version != wire::kVersion)
    throw AppError::sftp("Unsupported protocol version " + std::to_string(ver.version));
  if (ver.offers(wire::kLimitsExtension, "1")) {
    Reply lr = co_await core->call(wire::EXTENDED, path_only(wire::kLimitsExtension));
    if (lr.type != wire::EXTENDED_REPLY) fail_with(lr);
    core->set_limits(decode([&] { return wire::decode_limits(lr.body); }));
  }
  co_return session;
}

void SftpSession::set_timeout(std::chrono::steady_clock::duration d) { core_->set_timeout(d); }
std::chrono::steady_clock::duration SftpSession::timeout() const { return core_->timeout(); }
SftpLimits SftpSession::limits() const { return core_->limits(); }
asio::any_io_executor SftpSession::answer_executor() const { return core_->answer_executor(); }
bool SftpSession::is_closed() const { return core_->dead(); }

awaitable<void> SftpSession::close() {
  core_->end(AppError::sftp("Session closed"));
  co_await core_->close_stream();
}

awaitable<std::string> SftpSession::realpath(std::string path) {
  Reply r = co_await core_->call(wire::REALPATH, path_only(path));
  if (r.type != wire::NAME) fail_with(r);
  auto names = decode([&] { return wire::decode_names(r.body); });
  if (names.empty()) throw AppError::sftp("no file");
  co_return std::move(names.front().name);
}

awaitable<std::vector<SftpName>> SftpSession::list(std::string path) {
  Reply opened = co_await core_->call(wire::OPENDIR, path_only(path));
  std::string handle = expect_handle(opened);
  auto with_handle = [&](wire::PacketWriter& w) { w.str(handle); };
  std::vector<SftpName> all;
  std::size_t name_bytes = 0;
  for (;;) {
    std::optional<AppError> failed;
    try {
      Reply r = co_await core_->call(wire::READDIR, with_handle);
      if (r.type == wire::NAME) {
        auto batch = decode([&] { return wire::decode_names(r.body); });
        for (const SftpName& n : batch) name_bytes += n.raw.size();
        // A server that never says EOF must not take all memory.
        if (all.size() + batch.size() > kMaxListEntries)
          throw AppError::sftp("Folder too large: more than " + std::to_string(kMaxListEntries) + " entries");
        if (name_bytes > kMaxListNameBytes)
          throw AppError::sftp("Folder too large: names of more than " + std::to_string(kMaxListNameBytes) +
                               " bytes");
        std::move(batch.begin(), batch.end(), std::back_inserter(all));
        continue;
      }
      if (r.type == wire::STATUS &&
          decode([&] { return wire::decode_status(r.body); }).code == wire::FX_EOF)
        break;
      fail_with(r);
    } catch (const AppError& e) {
      failed = e;
    }
    core_->send_only(wire::CLOSE, with_handle);  // not awaited after a failed READDIR
    throw *failed;
  }
  Reply answer = co_await core_->call(wire::CLOSE, with_handle);
  expect_ok(answer);
  co_return all;
}

awaitable<SftpAttrs> SftpSession::stat(std::string path) {
  Reply r = co_await core_->call(wire::STAT, path_only(path));
  if (r.type != wire::ATTRS) fail_with(r);
  co_return decode([&] { return wire::decode_attrs_body(r.body); });
}

awaitable<SftpAttrs> SftpSession::lstat(std::string path) {
  Reply r = co_await core_->call(wire::LSTAT, path_only(path));
  if (r.type != wire::ATTRS) fail_with(r);
  co_return decode([&] { return wire::decode_attrs_body(r.body); });
}

awaitable<std::vector<std::variant<SftpAttrs, AppError>>> SftpSession::lstat_each(std::vector<std::string> paths,
                                                                                 std::function<void()> check) {
  std::vector<std::variant<SftpAttrs, AppError>> out;
  out.reserve(paths.size());
  std::deque<std::shared_ptr<sftp_detail::Pending>> waiting;
  struct Forget {  // a check that throws leaves no request behind
    sftp_detail::Core& core;
    std::deque<std::shared_ptr<sftp_detail::Pending>>& waiting;
    ~Forget() {
      for (auto& p : waiting) core.forget(p);
    }
  } forget{*core_, waiting};
  std::size_t next = 0;
  while (out.size() < paths.size()) {
    if (check) check();
    // The server answers in order: each request's time-out runs from the answer before it,
    // when the server could begin on it, not from the moment it went out.
    while (next < paths.size() && waiting.size() < kLstatAhead)
      waiting.push_back(core_->request(wire::LSTAT, path_only(paths[next++]), 64, false));
    core_->start_timeout(waiting.front());
    auto p = waiting.front();
    std::optional<AppError> failed;
    SftpAttrs attrs;
    try {
      Reply r = co_await core_->wait(p);
      if (r.type != wire::ATTRS) fail_with(r);
      attrs = decode([&] { return wire::decode_attrs_body(r.body); });
    } catch (const AppError& e) {
      failed = e;
    }
    waiting.pop_front();
    if (failed)
      out.emplace_back(std::move(*failed));
    else
      out.emplace_back(std::move(attrs));
  }
  co_return out;
}

awaitable<bool> SftpSession::exists(std::string path) {
  Reply r = co_await core_->call(wire::STAT, path_only(path));
  if (r.type == wire::ATTRS) {
    decode([&] { return wire::decode_attrs_body(r.body); });
    co_return true;
  }
  if (r.type == wire::STATUS &&
      decode([&] { return wire::decode_status(r.body); }).code == wire::FX_NO_SUCH_FILE)
    co_return false;
  fail_with(r);
}

awaitable<void> SftpSession::mkdir(std::string path) {
  Reply answer = co_await core_->call(wire::MKDIR, [&](wire::PacketWriter& w) { w.str(path).empty_attrs(); });
  expect_ok(answer);
}

awaitable<void> SftpSession::rmdir(std::string path) {
  Reply answer = co_await core_->call(wire::RMDIR, path_only(path));
  expect_ok(answer);
}

awaitable<void> SftpSession::remove(std::string path) {
  Reply answer = co_await core_->call(wire::REMOVE, path_only(path));
  expect_ok(answer);
}

awaitable<void> SftpSession::rename(std::string from, std::string to) {
  Reply answer = co_await core_->call(wire::RENAME, [&](wire::PacketWriter& w) { w.str(from).str(to); });
  expect_ok(answer);
}

awaitable<SftpFile> SftpSession::open_file(std::string path, std::uint32_t flags) {
  Reply r = co_await core_->call(wire::OPEN, [&](wire::PacketWriter& w) {
    w.str(path).u32(flags).empty_attrs();
  });
  auto s = std::make_unique<SftpFile::State>();
  s->handle = expect_handle(r);
  s->core = core_;  // from here on, releasing the state closes the handle
  auto lim = core_->limits();
  s->max_read = lim.max_read;
  s->max_write = lim.max_write;
  // A WRITE packet carries type, id, handle, offset and data length besides the data.
  std::uint64_t overhead = 1 + 4 + 4 + s->handle.size() + 8 + 4;
  if (lim.max_packet > overhead + 1024)
    s->max_write = static_cast<std::uint32_t>(std::min<std::uint64_t>(s->max_write, lim.max_packet - overhead));
  co_return SftpFile(std::move(s));
}

}  // namespace quorvel::files
