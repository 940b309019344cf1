/*
 * Turns passwords into salted PBKDF2 hash texts and checks them, draws random ids and one-time
 * passwords, and creates the first administrator. hash_password and verify_password share derive,
 * and the text that one writes is what read_hash takes apart for the other, so the field order
 * must agree in both. Salts, ids and passwords all draw on random_bytes, which ends the process
 * rather than return without random data. bootstrap_admin writes the file that first_login_pending
 * later looks for; both get its place from initial_password_path.
 */
#include "auth/auth_secret.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "base/base64.hpp"
#include "base/files.hpp"

namespace quorvel::auth {
namespace {

// The system cannot go on without its random number generator.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    spdlog::error("auth: the operating system's random number generator failed");
    std::abort();
  }
  return out;
}

// A failure comes back as an empty key, not as an error. hash_password then writes an empty last
// field, which read_hash refuses, so that text matches no password.
std::vector<std::uint8_t> derive(std::string_view password, const std::vector<std::uint8_t>& salt,
                                 std::uint32_t iterations) {
  std::vector<std::uint8_t> key(kKeyBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    key.clear();  // compares unequal to every stored key
  }
  return key;
}

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses a partial read as well as an overflow: "12a" stops before the end, and 4294967296 sets
  // ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<HashText> read_hash(std::string_view text) {
  std::string_view fields[4];
  // The first three fields must each end at a "$"; the last runs to the next one or to the end of
  // the text. "a$b$c" fails at i = 2, where no separator is left.
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t end = text.find('$');
    if (end == std::string_view::npos && i < 3) return std::nullopt;
    fields[i] = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  if (fields[0] != kScheme) return std::nullopt;
  const auto iterations = read_u32(fields[1]);
  // The count decides how much work verify_password does, so one out of range is refused before a
  // key is derived.
  if (!iterations || *iterations < kMinIterations || *iterations > kMaxIterations) return std::nullopt;
  auto salt = base64::decode(fields[2]);
  auto key = base64::decode(fields[3]);
  if (!salt || !key || key->size() != kKeyBytes) return std::nullopt;
  return HashText{*iterations, std::move(*salt), std::move(*key)};
}

std::string hash_password(std::string_view password) {
  const auto salt = random_bytes(kSaltBytes);
  const auto key = derive(password, salt, kIterations);
  // Base64 has no "$", so the fields split again without escaping.
  return fmt::format("{}${}${}${}", kScheme, kIterations, base64::encode(salt), base64::encode(key));
}

bool verify_password(std::string_view password, std::string_view hash_text) {
  const auto stored = read_hash(hash_text);
  if (!stored) return false;
  // Takes the count from the text, not from kIterations, so older hashes still match after that
  // constant changes.
  const auto key = derive(password, stored->salt, stored->iterations);
  // The sizes must be compared first: after a failed derivation the key is empty, and comparing
  // zero bytes would report a match.
  return key.size() == stored->key.size() && CRYPTO_memcmp(key.data(), stored->key.data(), key.size()) == 0;
}

bool same_secret(std::string_view given, std::string_view expected) {
  // Digests of equal length hide the lengths; the exact comparison after
  // them settles a collision.
  unsigned char a[EVP_MAX_MD_SIZE];
  unsigned char b[EVP_MAX_MD_SIZE];
  unsigned int na = 0;
  unsigned int nb = 0;
  if (EVP_Digest(given.data(), given.size(), a, &na, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(expected.data(), expected.size(), b, &nb, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  const bool digests = na == nb && CRYPTO_memcmp(a, b, na) == 0;
  // This comparison may stop at the first difference, so it runs only once the digests agree.
  return digests && given == expected;
}

std::string random_id() { return base64::encode_url(random_bytes(32)); }

std::string client_id() {
  std::string out = "qc_";
  for (std::uint8_t b : random_bytes(8)) out += fmt::format("{:02x}", b);
  return out;
}

std::string client_secret() { return "qs_" + random_id(); }

std::string password_from(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The remainder keeps the index inside the 55 letters: byte 60 gives 60 % 55 = 5, the letter F.
  for (std::uint8_t b : bytes) out += kPasswordLetters[b % kPasswordLetters.size()];
  return out;
}

std::string random_password() { return password_from(random_bytes(kPasswordLength)); }

std::string first_login_banner(std::string_view password, std::string_view file, bool show_password) {
  return fmt::format(
      "\n==== quorvel first login ====\n  user:     admin\n  password: {}\n  (change it at the first login)\n"
      "=============================\n",
      show_password ? std::string(password) : fmt::format("in {}", file));
}

std::string initial_password_path(const std::string& config_path) {
  // "/etc/q/a.conf" gives a path in "/etc/q"; for a bare "a.conf" the parent is empty and the
  // result is relative.
  return (std::filesystem::path(config_path).parent_path() / kInitialPasswordFile).string();
}

bool first_login_pending(const config::Config& config, const std::string& config_path) {
  if (!config.auth.enabled) return false;
  const auto& users = config.auth.users;
  const bool waiting = std::any_of(users.begin(), users.end(), [](const config::UserRec& u) {
    return u.name == kFirstAdmin && u.role == "admin" && u.must_change_password;
  });
  if (!waiting) return false;
  std::error_code ec;  // unreadable counts as absent
  // symlink_status does not follow links, so a symbolic link at this path counts as no password
  // file.
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(initial_password_path(config_path), ec));
}

std::optional<std::string> bootstrap_admin(config::Config& config, const std::string& config_path) {
  if (!config.auth.enabled || !config.auth.users.empty()) return std::nullopt;
  std::string password = random_password();
  // The configuration gets only the hash, and only in memory: nothing here saves it. The user
  // stays added even when the file below cannot be written.
  config.auth.users.push_back(config::UserRec{std::string(kFirstAdmin), hash_password(password), "admin", true});

  const std::string path = initial_password_path(config_path);
  // Owner only, also where an earlier file was readable by others.
  files::WriteOptions options;
  options.new_mode = 0600;
  options.force_mode = true;
  const auto written = files::write_atomic(path, fmt::format("admin\n{}\n", password), options);
  if (written) {
    spdlog::warn(
        "auth: no users — created 'admin' with a one-time password, written to {} (delete it after the first "
        "login)",
        path);
  } else {
    spdlog::warn("auth: no users — created 'admin' with a one-time password (could not write {}: {})", path,
                 written.error().reason());
  }
  // After a failed write the banner is the one place where the password is shown, so it appears
  // there even without a terminal.
  const bool show = ::isatty(STDERR_FILENO) == 1 || !written;
  std::fputs(first_login_banner(password, path, show).c_str(), stderr);
  return password;
}

}  // namespace quorvel::auth
