// Readers of the credentials that requests carry in their headers: a cookie
// of the Cookie header, HTTP Basic credentials, and the percent-decoding
// both them and form fields use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::auth {

// The value of the cookie `name` in a Cookie header value ("a=1; b=2"):
// the first piece, trimmed, that begins with the name and "=". Nothing when
// no piece does; a piece whose name merely begins with `name` does not.
std::optional<std::string> cookie(std::string_view header, std::string_view name);

// The (client id, secret) of an Authorization value "Basic {base64}": the
// decoded text must be UTF-8 and hold a ":"; both parts percent-decoded,
// "+" left as it is.
std::optional<std::pair<std::string, std::string>> basic(std::string_view header);

// "%" and two hexadecimal digits become that byte; everything else, a "%"
// without two digits behind it included, stays. The bytes are read as UTF-8
// with each ill-formed sequence replaced by U+FFFD. "+" stays "+".
std::string percent_decode(std::string_view text);
// The same bytes, not read as UTF-8 (the caller checks them).
std::string percent_bytes(std::string_view text);

}  // namespace quorvel::auth
