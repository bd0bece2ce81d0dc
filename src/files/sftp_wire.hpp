// The SFTP version 3 wire format: packet building, packet framing and the decoders of every
// answer the client reads. Pure functions over bytes, no I/O; malformed input throws
// sftp_wire::Error and never reads past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::files {

// File attributes as the server sent them; a field the server left out stays empty.
struct SftpAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;

  // File-type bits of the permissions (mask 0170000); false without permissions.
  bool is_dir() const { return type_bits() == 0x4000; }
  bool is_link() const { return type_bits() == 0xA000; }
  bool is_regular() const { return type_bits() == 0x8000; }

 private:
  std::uint32_t type_bits() const { return permissions ? (*permissions & 0xF000) : 0; }
};

// One name entry of a NAME answer (READDIR, REALPATH).
struct SftpName {
  std::string name;  // the file name as UTF-8 text, U+FFFD for each invalid sequence
  std::string raw;   // the file name's bytes exactly as sent: use these to address the entry
  SftpAttrs attrs;
};

// What the server allows, after the limits request (or the defaults without one).
struct SftpLimits {
  std::uint64_t max_packet = 0;  // 0: not reported
  std::uint32_t max_read = 32768;
  std::uint32_t max_write = 32768;
  std::uint64_t max_open_handles = 0;  // 0: not reported
};

namespace sftp_wire {

inline constexpr std::uint32_t kVersion = 3;
// Largest packet accepted from the server (length field excluded). A longer length means the
// stream is out of step or hostile; the session ends.
inline constexpr std::size_t kMaxMessage = 1024 * 1024;
// Largest read or write the client asks for, whatever the server allows.
inline constexpr std::uint32_t kMaxChunk = 256 * 1024;
inline constexpr std::string_view kLimitsExtension = "limits@openssh.com";

enum Type : std::uint8_t {
  INIT = 1,
  VERSION = 2,
  OPEN = 3,
  CLOSE = 4,
  READ = 5,
  WRITE = 6,
  LSTAT = 7,
  FSTAT = 8,
  SETSTAT = 9,
  FSETSTAT = 10,
  OPENDIR = 11,
  READDIR = 12,
  REMOVE = 13,
  MKDIR = 14,
  RMDIR = 15,
  REALPATH = 16,
  STAT = 17,
  RENAME = 18,
  READLINK = 19,
  SYMLINK = 20,
  STATUS = 101,
  HANDLE = 102,
  DATA = 103,
  NAME = 104,
  ATTRS = 105,
  EXTENDED = 200,
  EXTENDED_REPLY = 201,
};

enum Code : std::uint32_t {
  FX_OK = 0,
  FX_EOF = 1,
  FX_NO_SUCH_FILE = 2,
  FX_PERMISSION_DENIED = 3,
  FX_FAILURE = 4,
  FX_BAD_MESSAGE = 5,
  FX_NO_CONNECTION = 6,
  FX_CONNECTION_LOST = 7,
  FX_OP_UNSUPPORTED = 8,
};

enum AttrFlag : std::uint32_t {
  ATTR_SIZE = 0x1,
  ATTR_UIDGID = 0x2,
  ATTR_PERMISSIONS = 0x4,
  ATTR_ACMODTIME = 0x8,
  ATTR_EXTENDED = 0x80000000u,
};

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds one packet: the length is filled in by finish().
class PacketWriter {
 public:
  explicit PacketWriter(std::uint8_t type, std::size_t reserve = 64);
  PacketWriter& u8(std::uint8_t v);
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& str(std::string_view v);
  PacketWriter& empty_attrs() { return u32(0); }
  std::string finish() &&;

 private:
  std::string buf_;
};

// Reads the fields of one packet body; every read checks the remaining length.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string_view str();
  bool done() const { return pos_ == s_.size(); }
  std::size_t left() const { return s_.size() - pos_; }
  std::size_t pos() const { return pos_; }

 private:
  void need(std::size_t n) const;
  std::string_view s_;
  std::size_t pos_ = 0;
};

// One packet split off the stream: its type and everything after the type byte.
struct Frame {
  std::uint8_t type = 0;
  std::string_view rest;
};

// Splits the first packet off `buf`. Returns the bytes it takes (length field included), or 0
// when `buf` does not yet hold all of it; then `needed` tells how many bytes the packet takes
// once its length is known (0 before). Throws on a zero length or one over kMaxMessage.
std::size_t split_frame(std::string_view buf, Frame& out, std::size_t& needed);

// The request id at the front of a non-VERSION packet, and the body after it.
std::pair<std::uint32_t, std::string_view> split_id(std::string_view rest);

struct Status {
  std::uint32_t code = FX_OK;
  std::string message;  // UTF-8 text (invalid bytes replaced)
};

struct Version {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
  bool offers(std::string_view name, std::string_view data) const;
};

// The body decoders take the bytes after the request id (after the type for VERSION).
SftpAttrs decode_attrs(Reader& r);
Status decode_status(std::string_view body);
std::string decode_handle(std::string_view body);
std::string_view decode_data(std::string_view body);
std::vector<SftpName> decode_names(std::string_view body);
SftpAttrs decode_attrs_body(std::string_view body);
Version decode_version(std::string_view body);
SftpLimits decode_limits(std::string_view body);

// "No such file", "Permission denied", … for a status code.
std::string status_name(std::uint32_t code);
// "<status name>: <server message>", or the name alone when the server sent no message.
std::string status_text(const Status& st);

}  // namespace sftp_wire
}  // namespace quorvel::files
