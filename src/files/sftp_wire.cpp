/*
 * Turns SFTP requests into bytes and server bytes back into values. A PacketWriter appends
 * big-endian fields behind a length placeholder that finish() fills in last. Incoming bytes go
 * through split_frame() for the type, then split_id() for packets that carry a request id, and the
 * remaining body goes to the decoder for that type. The decoders take their fields through a
 * Reader, whose cursor moves only after a length check, so fields must be read in wire order.
 * Results typed as string_view point into the caller's buffer and last only as long as it does.
 */
#include "files/sftp_wire.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace quorvel::files::sftp_wire {

PacketWriter::PacketWriter(std::uint8_t type, std::size_t reserve) {
  buf_.reserve(reserve + 5);
  // Four placeholder bytes hold the length's place until finish() overwrites them; with the type
  // byte they are the 5 added to the reserve.
  buf_.append(4, '\0');
  u8(type);
}

PacketWriter& PacketWriter::u8(std::uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

PacketWriter& PacketWriter::u32(std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  buf_.append(b, 4);
  return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::str(std::string_view v) {
  u32(static_cast<std::uint32_t>(v.size()));
  buf_.append(v);
  return *this;
}

// Callable only on an rvalue, because the buffer is moved out and the writer is spent afterwards.
std::string PacketWriter::finish() && {
  // The length leaves out its own four bytes: a type byte and one u32 make a 9-byte buffer and a
  // length of 5.
  auto n = static_cast<std::uint32_t>(buf_.size() - 4);
  buf_[0] = static_cast<char>(n >> 24);
  buf_[1] = static_cast<char>(n >> 16);
  buf_[2] = static_cast<char>(n >> 8);
  buf_[3] = static_cast<char>(n);
  return std::move(buf_);
}

void Reader::need(std::size_t n) const {
  // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (n > s_.size() - pos_) throw Error("truncated packet");
}

std::uint8_t Reader::u8() {
  need(1);
  return static_cast<std::uint8_t>(s_[pos_++]);
}

std::uint32_t Reader::u32() {
  need(4);
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(s_[pos_ + i]);
  pos_ += 4;
  return v;
}

std::uint64_t Reader::u64() {
  // Read in its own statement because the operands of | have no fixed evaluation order, and the
  // high half comes first.
  std::uint64_t hi = u32();
  return hi << 32 | u32();
}

std::string_view Reader::str() {
  std::uint32_t n = u32();
  need(n);
  auto v = s_.substr(pos_, n);
  pos_ += n;
  return v;
}

std::size_t split_frame(std::string_view buf, Frame& out, std::size_t& needed) {
  needed = 0;
  if (buf.size() < 4) return 0;
  Reader r(buf.substr(0, 4));
  std::uint32_t len = r.u32();
  // A zero length leaves no room for the type byte, and len - 1 below would wrap.
  if (len == 0) throw Error("empty packet");
  if (len > kMaxMessage) throw Error("packet of " + std::to_string(len) + " bytes over the limit");
  // For a length of 5, needed is 9: with 8 bytes buffered the result is 0 and `out` stays
  // untouched.
  needed = std::size_t{len} + 4;
  if (buf.size() < needed) return 0;
  out.type = static_cast<std::uint8_t>(buf[4]);
  out.rest = buf.substr(5, len - 1);
  return needed;
}

std::pair<std::uint32_t, std::string_view> split_id(std::string_view rest) {
  Reader r(rest);
  std::uint32_t id = r.u32();
  // u32() has already thrown if fewer than four bytes were there, so substr() stays in range.
  return {id, rest.substr(4)};
}

SftpAttrs decode_attrs(Reader& r) {
  SftpAttrs a;
  std::uint32_t flags = r.u32();
  // An unknown flag could announce a field of unknown size, and everything after it, such as the
  // next name entry, would be misread.
  if (flags & ~(ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME | ATTR_EXTENDED))
    throw Error("unknown attribute flags");
  if (flags & ATTR_SIZE) a.size = r.u64();
  if (flags & ATTR_UIDGID) {
    a.uid = r.u32();
    a.gid = r.u32();
  }
  if (flags & ATTR_PERMISSIONS) a.permissions = r.u32();
  if (flags & ATTR_ACMODTIME) {
    a.atime = r.u32();
    a.mtime = r.u32();
  }
  if (flags & ATTR_EXTENDED) {
    std::uint32_t n = r.u32();
    for (std::uint32_t i = 0; i < n; ++i) {  // each pair takes at least 8 bytes: bounded
      r.str();
      r.str();
    }
  }
  return a;
}

Status decode_status(std::string_view body) {
  Reader r(body);
  Status st;
  st.code = r.u32();
  // Some servers end the packet after the code; a missing message is an empty one.
  if (!r.done()) st.message = text::to_utf8_lossy(r.str());
  return st;
}

std::string decode_handle(std::string_view body) {
  Reader r(body);
  auto h = r.str();
  if (h.empty()) throw Error("empty handle");
  return std::string(h);
}

std::string_view decode_data(std::string_view body) {
  Reader r(body);
  return r.str();
}

std::vector<SftpName> decode_names(std::string_view body) {
  Reader r(body);
  // With 24 bytes left after the count, 2 passes and 3 throws (36 > 24). The product is taken in
  // 64 bits so that a large count cannot wrap past the check.
  std::uint32_t n = r.u32();
  // Each entry takes at least 12 bytes, so a count beyond that is a lie; check before reserving.
  if (std::uint64_t{n} * 12 > r.left()) throw Error("name count over the packet length");
  std::vector<SftpName> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    SftpName e;
    e.raw = std::string(r.str());
    // Still has to be consumed, since the attributes start right after it.
    r.str();  // long name: not used
    e.attrs = decode_attrs(r);
    e.name = text::to_utf8_lossy(e.raw);
    out.push_back(std::move(e));
  }
  return out;
}

SftpAttrs decode_attrs_body(std::string_view body) {
  Reader r(body);
  return decode_attrs(r);
}

bool Version::offers(std::string_view name, std::string_view data) const {
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const auto& e) { return e.first == name && e.second == data; });
}

Version decode_version(std::string_view body) {
  Reader r(body);
  Version v;
  v.version = r.u32();
  // Pairs run to the end of the body; a name without its data makes str() throw.
  while (!r.done()) {
    auto name = r.str();
    auto data = r.str();
    v.extensions.emplace_back(std::string(name), std::string(data));
  }
  return v;
}

SftpLimits decode_limits(std::string_view body) {
  Reader r(body);
  std::uint64_t packet = r.u64(), read = r.u64(), write = r.u64(), handles = r.u64();
  SftpLimits l;
  l.max_packet = packet;
  // A length of 0 means the server gave none: keep the safe default.
  auto chunk = [](std::uint64_t v, std::uint32_t dflt) {
    // Capped while still 64 bits wide: narrowing first would turn 4294967296 into 0. A reported
    // 1048576 becomes 262144.
    return v == 0 ? dflt : static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kMaxChunk));
  };
  l.max_read = chunk(read, l.max_read);
  l.max_write = chunk(write, l.max_write);
  l.max_open_handles = handles;
  return l;
}

std::string status_name(std::uint32_t code) {
  switch (code) {
    case FX_OK: return "OK";
    case FX_EOF: return "EOF";
    case FX_NO_SUCH_FILE: return "No such file";
    case FX_PERMISSION_DENIED: return "Permission denied";
    case FX_FAILURE: return "Failure";
    case FX_BAD_MESSAGE: return "Bad message";
    case FX_NO_CONNECTION: return "No connection";
    case FX_CONNECTION_LOST: return "Connection lost";
    case FX_OP_UNSUPPORTED: return "Operation unsupported";
    // Codes outside the list keep their number, so 42 gives "Status 42".
    default: return "Status " + std::to_string(code);
  }
}

std::string status_text(const Status& st) {
  auto name = status_name(st.code);
  if (st.message.empty()) return name;
  return name + ": " + st.message;
}

}  // namespace quorvel::files::sftp_wire
