/*
 * Lower-cases through ICU, which works on UTF-16: the input is made valid UTF-8, widened, mapped
 * and narrowed again. Validation has to come first because u_strFromUTF8 fails on malformed input.
 * ICU failures are thrown as runtime_error carrying the error's name.
 */
#include "util/lower_case.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <stdexcept>
#include <vector>

#include "util/text.hpp"

namespace quorvel::text {

namespace {

// UTF-8 to UTF-16 and back through ICU; the text is valid UTF-8 by then.
std::u16string to_utf16(std::string_view s) {
  std::u16string out(s.size(), u'\0');  // never more UTF-16 units than UTF-8 bytes
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len, s.data(),
                static_cast<int32_t>(s.size()), &err);
  // A result that exactly fills the buffer, as ASCII text does, only sets a "not terminated"
  // warning, which U_FAILURE lets through.
  if (U_FAILURE(err)) throw std::runtime_error(u_errorName(err));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string to_utf8(const std::u16string& s) {
  // One UTF-16 unit needs at most 3 bytes; a surrogate pair needs 4 and has room for 6.
  std::string out(s.size() * 3, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(s.data()),
              static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) throw std::runtime_error(u_errorName(err));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

std::string lower_case(std::string_view utf8) {
  std::string valid = is_valid_utf8(utf8) ? std::string(utf8) : to_utf8_lossy(utf8);
  std::u16string in = to_utf16(valid);
  std::u16string out(in.size() + 8, u'\0');
  for (;;) {
    // Reset on each pass, since ICU functions return at once when handed an earlier failure.
    UErrorCode err = U_ZERO_ERROR;
    // The root locale: no Turkish, Lithuanian or other language-specific rules.
    int32_t len = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                               reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow len is the full length needed. Ten "İ" need 20 units but get 18, so the second
      // pass runs with 20.
      out.assign(static_cast<std::size_t>(len), u'\0');
      continue;
    }
    if (U_FAILURE(err)) throw std::runtime_error(u_errorName(err));
    out.resize(static_cast<std::size_t>(len));
    return to_utf8(out);
  }
}

}  // namespace quorvel::text
