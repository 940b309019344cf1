/*
 * Masks the credentials of a configuration document on the way out and restores them on the way
 * back in. Both directions walk the one table kCredentials through each_credential, so a field
 * listed there is covered by both. The query table and the backup file name used by the
 * configuration handlers are built here too.
 */
#include "web/config_api.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"


namespace quorvel::web {

namespace {

using config::ChannelConfig;
using config::Config;

// Each helper fills one accessor and leaves the other null; each_credential tells the two kinds
// apart by that.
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
        // Matching by id rather than position keeps each passphrase with its channel when a
        // replacement reorders them. The first match counts.
        const auto same_id = [&](const ChannelConfig& c) { return c.id == channel.id; };
        const auto it = std::find_if(live->channels.begin(), live->channels.end(), same_id);
        if (it != live->channels.end()) counterpart = credential.of_channel(*it);
      }
      visit(*credential.of_channel(channel), counterpart);
    }
  }
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Keep the array size equal to the number of rows: a missing row would be filled with two null
// accessors, and each_credential would call the null one for the first channel.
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
  // An empty value stays empty, so a reader can tell an unset credential from a masked one.
  each_credential(document, nullptr, [](std::string& value, const std::string*) {
    if (!value.empty()) value = std::string(kMask);
  });
  return document;
}

Config unmask_credentials(Config incoming, Config live) {
  each_credential(incoming, &live, [](std::string& value, const std::string* live_value) {
    // With "abc" live, the mask becomes "abc", an empty text stays empty and "xyz" stays "xyz".
    if (value == kMask) value = live_value != nullptr ? *live_value : std::string();
  });
  return incoming;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const QueryTable<ActorQ>& actor_query() {
  static const QueryTable<ActorQ> table = {query_field("keep_local", &ActorQ::keep_local)};
  return table;
}

std::string backup_file_name(std::string_view host, const store::Utc& at) {
  // Well-formed, each character is one byte below 0x80 or one lead byte and
  // its continuation bytes (0x80 to 0xBF).
  std::string name;
  for (const char c : text::lossy_utf8(host)) {
    // Where char is signed, a lead byte such as 0xC3 would be negative and pass for ASCII without
    // this cast. "Büro-1" gives "B-ro-1": 0xC3 writes the dash and 0xBC, a continuation byte,
    // writes nothing.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      name += ascii_alnum(c) ? c : '-';
    } else if (byte >= 0xC0) {
      name += '-';
    }
  }
  return fmt::format("quorvel-backup-{}-{}.json", name, at.compact());
}

}  // namespace quorvel::web
