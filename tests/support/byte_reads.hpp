// Reading a transfer's byte source in tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "files/transfer.hpp"

namespace quorvel::testing {

// What `src` gives, in reads of at most `piece` bytes, until it ends or `limit` bytes have come.
inline awaitable<std::string> drain(files::ByteSource& src, std::size_t piece, std::size_t limit = SIZE_MAX) {
  std::string out;
  std::vector<std::byte> buf(piece);
  while (out.size() < limit) {
    std::size_t n = co_await src.read(std::span(buf).first(std::min(piece, limit - out.size())));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  co_return out;
}

}  // namespace quorvel::testing
