#include "web/config_api.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/record.hpp"

namespace quorvel::web {

namespace {

using config::ChannelConfig;
using config::Config;

Credential document_wide(std::string_view path, std::string* (*of)(Config&)) { return {path, of, nullptr}; }
Credential per_channel(std::string_view path, std::string* (*of)(ChannelConfig&)) { return {path, nullptr, of}; }

// Calls visit(field, same field of `live` or null) for every credential
// field of `document`; without `live`, the second is always null.
template <class Visit>
void each_credential(Config& document, Config* live, Visit visit) {
  for (const Credential& credential : kCredentials) {
    if (credential.of_document != nullptr) {
      visit(*credential.of_document(document), live != nullptr ? credential.of_document(*live) : nullptr);
      continue;
    }
    for (ChannelConfig& channel : document.channels) {
      const std::string* counterpart = nullptr;
      if (live != nullptr) {
        const auto same_id = [&](const ChannelConfig& c) { return c.id == channel.id; };
        const auto it = std::find_if(live->channels.begin(), live->channels.end(), same_id);
        if (it != live->channels.end()) counterpart = credential.of_channel(*it);
      }
      visit(*credential.of_channel(channel), counterpart);
    }
  }
}

// The length of the UTF-8 sequence that begins `text`, or 0 when it is
// ill-formed.
std::size_t scalar_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!continuation(i)) return 0;
  }
  // Overlong forms, surrogates and values above U+10FFFF.
  const unsigned char second = byte(1);
  if (lead == 0xE0 && second < 0xA0) return 0;
  if (lead == 0xED && second > 0x9F) return 0;
  if (lead == 0xF0 && second < 0x90) return 0;
  if (lead == 0xF4 && second > 0x8F) return 0;
  return length;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

const std::array<Credential, 11> kCredentials = {
    per_channel("channels.*.srt.passphrase", [](ChannelConfig& c) { return &c.srt.passphrase; }),
    per_channel("channels.*.decoder.srt.passphrase", [](ChannelConfig& c) { return &c.decoder.srt.passphrase; }),
    document_wide("auth.tcp_token", [](Config& d) { return &d.auth.tcp_token; }),
    document_wide("auth.oidc.client_secret", [](Config& d) { return &d.auth.oidc.client_secret; }),
    document_wide("redundancy.token", [](Config& d) { return &d.redundancy.token; }),
    document_wide("email.password", [](Config& d) { return &d.email.password; }),
    document_wide("webhooks.secret", [](Config& d) { return &d.webhooks.secret; }),
    document_wide("snmp.community", [](Config& d) { return &d.snmp.community; }),
    document_wide("snmp.write_community", [](Config& d) { return &d.snmp.write_community; }),
    document_wide("snmp.trap_community", [](Config& d) { return &d.snmp.trap_community; }),
    document_wide("gpio.password", [](Config& d) { return &d.gpio.password; }),
};

Config config_view(Config document) {
  document.auth.users.clear();
  document.auth.api_clients.clear();
  each_credential(document, nullptr, [](std::string& value, const std::string*) {
    if (!value.empty()) value = std::string(kMask);
  });
  return document;
}

Config unmask_credentials(Config incoming, Config live) {
  each_credential(incoming, &live, [](std::string& value, const std::string* live_value) {
    if (value == kMask) value = live_value != nullptr ? *live_value : std::string();
  });
  return incoming;
}

const record::Table<ActorQ>& record_table(const ActorQ*) {
  static const record::Table<ActorQ> table("ActorQ", {record::field("keep_local", &ActorQ::keep_local)});
  return table;
}

std::string backup_file_name(std::string_view host, const store::Utc& at) {
  std::string name;
  while (!host.empty()) {
    const std::size_t length = std::max<std::size_t>(scalar_length(host), 1);
    name += length == 1 && ascii_alnum(host.front()) ? host.front() : '-';
    host.remove_prefix(std::min(length, host.size()));
  }
  return fmt::format("quorvel-backup-{}-{}.json", name, at.compact());
}

}  // namespace quorvel::web
