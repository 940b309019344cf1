// How passwords and client secrets are kept (PBKDF2 hash texts) and
// checked, the random ids given to sessions, tokens and API clients, and
// the administrator made when access control comes on with nobody to sign
// in. Stateless; the random bytes come from the operating system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace quorvel::auth {

// The hash text: "pbkdf2-sha256${iterations}${salt}${key}", salt and key in
// padded standard base64.
inline constexpr std::string_view kScheme = "pbkdf2-sha256";
inline constexpr std::uint32_t kIterations = 100000;
inline constexpr std::uint32_t kMinIterations = 1000;
inline constexpr std::uint32_t kMaxIterations = 10000000;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;

// A hash text taken apart.
struct HashText {
  std::uint32_t iterations = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> key;
};

// Reads a hash text: the scheme exactly, iterations within kMinIterations
// and kMaxIterations, salt and key in strict base64, a key of kKeyBytes.
// Fields after a fourth "$" are ignored.
std::optional<HashText> read_hash(std::string_view text);

// A new hash text of the password (UTF-8 bytes) with a fresh salt.
std::string hash_password(std::string_view password);
// Whether the password matches; an unreadable hash text matches nothing.
// The keys are compared in constant time.
bool verify_password(std::string_view password, std::string_view hash_text);

// Whether two shared secrets (tokens, communities) are equal byte for byte,
// in a time that tells nothing of where they differ or of their lengths.
bool same_secret(std::string_view given, std::string_view expected);

// The hash that stands in for an unknown account, so that checking one
// costs what checking a wrong password costs.
inline constexpr std::string_view kDummyHash =
    "pbkdf2-sha256$100000$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// 32 random bytes in URL-safe base64 without padding: 43 characters.
std::string random_id();
// "qc_" and 8 random bytes in lower-case hex: 19 characters.
std::string client_id();
// "qs_" and a random_id: 46 characters.
std::string client_secret();

// The letters of one-time passwords (no I, O, i, l, o, 0 or 1).
inline constexpr std::string_view kPasswordLetters = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kPasswordLength = 20;

// A one-time password: each of 20 random bytes, modulo 55, picks a letter.
std::string random_password();
// The letters that `bytes` pick.
std::string password_from(const std::vector<std::uint8_t>& bytes);

// The file beside the configuration that holds the first administrator's
// one-time password.
inline constexpr std::string_view kInitialPasswordFile = "admin-initial-password.txt";
// The name of the first administrator that access control makes.
inline constexpr std::string_view kFirstAdmin = "admin";

// Where bootstrap_admin writes that file for the configuration at
// `config_path`: its folder, or the working folder when it names none.
std::string initial_password_path(const std::string& config_path);

// Whether the first administrator still waits for its first password
// change: access control on, the user "admin" (role admin) still bound to
// change its password, and its password file in place beside the
// configuration. Says nothing of the file's content.
bool first_login_pending(const config::Config& config, const std::string& config_path);

// The first-login banner, with the password or, in its place, the file
// that holds it.
std::string first_login_banner(std::string_view password, std::string_view file, bool show_password);

// With access control on and no user configured: adds the user "admin"
// (role admin, must change the password) to `config`, writes the name and
// its one-time password to kInitialPasswordFile beside `config_path`,
// readable by its owner only, prints the banner on standard error and
// returns the password. The banner shows the password only on a terminal
// or when the file could not be written: elsewhere standard error is often
// kept (a service's journal, a session log). Otherwise does nothing and returns nothing. The
// password never goes to the log.
std::optional<std::string> bootstrap_admin(config::Config& config, const std::string& config_path);

}  // namespace quorvel::auth
