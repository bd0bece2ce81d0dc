// Feeds arbitrary bytes to the sign-in listener as the start of a request (what it reads, up to
// the request line). Every input gets an answer or a silent close; only a well-formed callback
// to "/cb" with the expected state ends the wait, and then with its page.
//
// The reader is internal to the sign-in source, which is compiled in here.
#include "auth/sign_in.cpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (raw.size() > quorvel::auth::kRequestLimit) return 0;
  auto reply = quorvel::auth::answer_request(raw, "s");
  // An outcome only ever comes with its page; anything else is refused or not found.
  if (reply.outcome && (!reply.answer || reply.answer->rfind("HTTP/1.1 200 ", 0) != 0)) std::abort();
  if (!reply.outcome && reply.answer && reply.answer->rfind("HTTP/1.1 4", 0) != 0) std::abort();
  return 0;
}
