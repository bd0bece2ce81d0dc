// Feeds arbitrary bytes to the SFTP framing and to every answer decoder. Malformed input may
// only end in sftp_wire::Error; anything else (a crash, a sanitizer report, another exception,
// a huge allocation) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/sftp_wire.hpp"

namespace wire = quorvel::files::sftp_wire;

namespace {

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const wire::Error&) {
  }
}

void decode_body(std::uint8_t type, std::string_view body) {
  switch (type) {
    case wire::VERSION: guarded([&] { (void)wire::decode_version(body); }); break;
    case wire::STATUS:
      guarded([&] { (void)wire::status_text(wire::decode_status(body)); });
      break;
    case wire::HANDLE: guarded([&] { (void)wire::decode_handle(body); }); break;
    case wire::DATA: guarded([&] { (void)wire::decode_data(body); }); break;
    case wire::NAME: guarded([&] { (void)wire::decode_names(body); }); break;
    case wire::ATTRS: guarded([&] { (void)wire::decode_attrs_body(body); }); break;
    case wire::EXTENDED_REPLY: guarded([&] { (void)wire::decode_limits(body); }); break;
    default:
      // Unknown types: every decoder must still hold on the same bytes.
      guarded([&] { (void)wire::decode_names(body); });
      guarded([&] { (void)wire::decode_attrs_body(body); });
      guarded([&] { (void)wire::decode_status(body); });
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  try {
    for (;;) {
      wire::Frame f;
      std::size_t needed = 0;
      std::size_t used = wire::split_frame(buf, f, needed);
      if (used == 0) break;
      buf.remove_prefix(used);
      if (f.type == wire::VERSION) {
        decode_body(f.type, f.rest);
        continue;
      }
      auto [id, body] = wire::split_id(f.rest);
      (void)id;
      decode_body(f.type, body);
    }
  } catch (const wire::Error&) {
  }
  return 0;
}
