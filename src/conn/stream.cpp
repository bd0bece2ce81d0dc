/*
 * Adapts a message-based channel to a byte stream. Reads pull messages from the channel and hand
 * out their data piece by piece through a one-message buffer, while writes, sends and the choice
 * of read executor pass straight to the channel.
 */
#include "conn/stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "error/app_error.hpp"

namespace quorvel::conn {

namespace {

class ChannelStream : public ByteStream {
 public:
  explicit ChannelStream(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}

  boost::asio::awaitable<std::size_t> read_some(std::span<std::byte> buf) override {
    if (buf.empty()) co_return 0;
    // Loops past messages without data and empty data messages, since returning 0 would tell the
    // caller that the stream has ended.
    while (pending_.size() == offset_) {
      if (ended_) co_return 0;
      pending_.clear();
      offset_ = 0;
      auto m = co_await ch_->read();
      if (!m || m->kind == ChannelMsg::Kind::Eof || m->kind == ChannelMsg::Kind::Close) {
        ended_ = true;
        co_return 0;
      }
      if (m->kind == ChannelMsg::Kind::Data) pending_ = std::move(m->data);
    }
    // The rest of a message waits for later calls: 100 bytes read into a 40-byte buffer arrive as
    // 40, 40 and 20.
    std::size_t n = std::min(buf.size(), pending_.size() - offset_);
    std::memcpy(buf.data(), pending_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

  boost::asio::awaitable<void> write_all(std::span<const std::byte> data) override {
    std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
    co_await ch_->write(view);
  }

  bool send(std::string& data, SendFailed& failed) override { return ch_->send(data, failed); }
  boost::asio::any_io_executor read_executor(const boost::asio::any_io_executor& fallback) override {
    return ch_->reader_executor(fallback);
  }

  boost::asio::awaitable<void> close() override {
    try {
      co_await ch_->close();
    } catch (const AppError&) {
      // the channel or the session is already gone
    }
  }

 private:
  std::shared_ptr<Channel> ch_;
  std::string pending_;
  std::size_t offset_ = 0;
  // Stays set, so that reads after the end return 0 without waiting on the channel again.
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ByteStream> channel_stream(std::shared_ptr<Channel> channel) {
  return std::make_unique<ChannelStream>(std::move(channel));
}

}  // namespace quorvel::conn
