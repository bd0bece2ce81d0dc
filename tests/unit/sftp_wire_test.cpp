// The SFTP packet decoders on hand-made bytes: what the server may leave out, and lies about
// lengths that must fail without reading or reserving past the packet.
#include <gtest/gtest.h>

#include "files/sftp_wire.hpp"

namespace quorvel::files::sftp_wire {
namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string str(std::string_view s) { return be32(static_cast<std::uint32_t>(s.size())) + std::string(s); }

TEST(SftpWire, AttributesKeepAbsentFieldsAbsentAndSkipExtensions) {
  auto only_perms = decode_attrs_body(be32(ATTR_PERMISSIONS) + be32(0120777));
  EXPECT_TRUE(only_perms.is_link());
  EXPECT_FALSE(only_perms.size || only_perms.uid || only_perms.mtime);

  auto times_and_ext = decode_attrs_body(be32(ATTR_ACMODTIME | ATTR_EXTENDED) + be32(11) + be32(22) +
                                         be32(1) + str("x@example") + str("data"));
  EXPECT_EQ(times_and_ext.atime, 11u);
  EXPECT_EQ(times_and_ext.mtime, 22u);
  EXPECT_FALSE(times_and_ext.permissions);
  EXPECT_FALSE(times_and_ext.is_dir());
}

TEST(SftpWire, LengthsThatLieFailCleanly) {
  // A name count of four billion in a short packet, a string longer than the packet, an
  // extension count with nothing behind it.
  EXPECT_THROW(decode_names(be32(0xFFFFFFFF) + str("a")), Error);
  EXPECT_THROW(decode_names(be32(1) + be32(1000) + "ab"), Error);
  EXPECT_THROW(decode_attrs_body(be32(ATTR_EXTENDED) + be32(0x7FFFFFFF)), Error);
  EXPECT_THROW(decode_handle(be32(0)), Error);

  Frame f;
  std::size_t needed = 0;
  EXPECT_EQ(split_frame(be32(10) + "\x65" "abc", f, needed), 0u);  // incomplete: wait for more
  EXPECT_EQ(needed, 14u);
  EXPECT_THROW(split_frame(be32(kMaxMessage + 1), f, needed), Error);
}

TEST(SftpWire, NamesCarryTextAndRawBytes) {
  auto names = decode_names(be32(2) + str("ok") + str("long") + be32(0) + str("b\xff") + str("") +
                            be32(ATTR_SIZE) + be32(0) + be32(9));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "ok");
  EXPECT_EQ(names[1].name, "b\xEF\xBF\xBD");
  EXPECT_EQ(names[1].raw, "b\xff");
  EXPECT_EQ(names[1].attrs.size, 9u);
}

TEST(SftpWire, LimitsFallBackAndAreCapped) {
  auto be64 = [](std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); };
  auto l = decode_limits(be64(1 << 20) + be64(0) + be64(std::uint64_t{1} << 40) + be64(64));
  EXPECT_EQ(l.max_read, SftpLimits{}.max_read);  // 0: not given
  EXPECT_EQ(l.max_write, kMaxChunk);
  EXPECT_EQ(l.max_open_handles, 64u);
}

}  // namespace
}  // namespace quorvel::files::sftp_wire
