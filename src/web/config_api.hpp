// What the configuration endpoints are made of: the view of the document
// that leaves the server towards the pages (accounts emptied, every set
// credential masked), the way back (a masked credential of a replacement
// keeps the live value), the query of reset and backup upload, and the
// backup download's file name.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/store.hpp"
#include "web/query.hpp"

namespace quorvel::web {

// What a reply shows in place of a credential that is set; shorter than
// any SRT passphrase the document accepts.
inline constexpr std::string_view kMask = "********";

// One text field of the document that holds a credential in clear: a
// document-wide field, or one that every channel has.
struct Credential {
  std::string_view path;  // where the document keeps it; "channels.*." for each channel
  std::string* (*of_document)(config::Config&) = nullptr;
  std::string* (*of_channel)(config::ChannelConfig&) = nullptr;
};

// The eleven credential fields.
extern const std::array<Credential, 11> kCredentials;

// What the configuration API shows: no users, no API clients, and kMask in
// place of each credential that is set.
config::Config config_view(config::Config document);

// `incoming` with every credential that reads exactly kMask put back to the
// same field of `live`; channels are matched by id, and a channel `live`
// lacks gets an empty credential.
config::Config unmask_credentials(config::Config incoming, config::Config live);

// The query of POST /api/config/reset and /api/config/restore.
struct ActorQ {
  bool keep_local = true;  // "true" or "false"

  bool operator==(const ActorQ&) const = default;
};

// Its one key.
const QueryTable<ActorQ>& actor_query();

// "quorvel-backup-{host}-{YYYYMMDD-HHMMSS}.json": every character of the
// host (a Unicode scalar value; an ill-formed sequence counts as one) that
// is not an ASCII letter or digit becomes one "-".
std::string backup_file_name(std::string_view host, const store::Utc& at);

}  // namespace quorvel::web
