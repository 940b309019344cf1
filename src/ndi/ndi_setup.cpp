/*
 * Turns the NDI network settings of the site and its channels into a JSON file in an "ndi" folder
 * beside the given config path, and points NDI_CONFIG_DIR at that folder. apply drives it:
 * anything_configured decides whether a file is needed, render builds the document, and merge lays
 * the site's advanced JSON over it. The environment variable is set last, once the file is
 * written. Failures come back as descriptive text, like the successes, so a caller has only the
 * wording to tell them apart.
 */
#include "ndi/ndi_setup.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/text.hpp"

namespace quorvel::ndi_setup {
namespace {

namespace fs = std::filesystem;

// Shared by the private file and the machine-wide one, which differ only in their folder.
constexpr const char* kFileName = "ndi-config.v1.json";
constexpr const char* kEnvDir = "NDI_CONFIG_DIR";

std::string not_applied(std::string_view why) {
  return fmt::format("NDI config NOT applied ({}) — NDI uses the machine default", why);
}

// The "send"/"recv" pair of one transport, unset switches left out.
void put_pair(json::Value& ndi, const char* transport, const std::optional<bool>& send,
              const std::optional<bool>& recv) {
  // A switch explicitly set to false is still written; only an unset one leaves its key out. With
  // both unset, the transport gets no entry at all.
  if (send) ndi[transport]["send"]["enable"] = *send;
  if (recv) ndi[transport]["recv"]["enable"] = *recv;
}

// The extra addresses of the site, then of each channel, adjacent repeats
// reduced to one.
std::vector<std::string> address_list(const config::NdiNetworkConfig& network,
                                      const std::vector<config::ChannelConfig>& channels) {
  std::vector<std::string> all = csv(network.extra_ips);
  for (const auto& channel : channels) {
    for (auto& ip : csv(channel.ndi.extra_ips)) all.push_back(std::move(ip));
  }
  std::vector<std::string> out;
  for (auto& ip : all) {
    // Compares with the last kept entry, because earlier elements of `all` have been moved from.
    // Site "a,b" with channels "b" and "a" gives a, b, a: the later "a" stays, as its neighbour
    // differs.
    if (out.empty() || out.back() != ip) out.push_back(std::move(ip));
  }
  return out;
}

bool anything_configured(const config::NdiNetworkConfig& n,
                         const std::vector<config::ChannelConfig>& channels) {
  for (const std::string* t : {&n.discovery, &n.recv_groups, &n.send_groups, &n.extra_ips, &n.adapters,
                               &n.multicast_netmask, &n.multicast_netprefix, &n.multicast_recv_subnets,
                               &n.advanced}) {
    if (!t->empty()) return true;
  }
  if (n.multicast_ttl) return true;
  for (const auto* b : {&n.rudp_send, &n.rudp_recv, &n.tcp_send, &n.tcp_recv, &n.unicast_send,
                        &n.unicast_recv, &n.multicast_send, &n.multicast_recv}) {
    // Tests presence, not value: a switch set to false is a setting too and calls for a private
    // file.
    if (b->has_value()) return true;
  }
  std::vector<std::string> extras;
  for (const auto& channel : channels) extras.push_back(channel.ndi.extra_ips);
  return !text::blank(text::join(extras, ","));
}

// Used only to report the default in force; nothing here writes to it. An empty ProgramData counts
// as unset.
std::string machine_file() {
  const char* program_data = std::getenv("ProgramData");
  const std::string folder = program_data != nullptr && program_data[0] != '\0' ? program_data : "/var/lib";
  return folder + "/NDI/" + kFileName;
}

}  // namespace

std::vector<std::string> csv(std::string_view text) { return text::split_list(text); }

// Recurses only where both sides are objects, so sibling keys survive: {"tcp":{"send":1}} overlaid
// with {"tcp":{"recv":2}} keeps both. Anything else, arrays and null included, is replaced whole
// by the overlay.
void merge(json::Value& base, const json::Value& overlay) {
  if (base.is_object() && overlay.is_object()) {
    for (const auto& [key, value] : overlay.items()) {
      if (auto it = base.find(key); it != base.end()) {
        merge(*it, value);
      } else {
        base[key] = value;
      }
    }
    return;
  }
  base = overlay;
}

json::Value render(const config::NdiNetworkConfig& n, const std::vector<config::ChannelConfig>& channels) {
  json::Value ndi = json::Value::object();
  // Keys appear only for lists that have entries. Adapters stay a JSON array, while groups,
  // discovery servers and addresses are joined into one comma-separated string.
  if (auto adapters = csv(n.adapters); !adapters.empty()) ndi["adapters"]["allowed"] = adapters;
  if (auto groups = csv(n.recv_groups); !groups.empty()) ndi["groups"]["recv"] = text::join(groups, ",");
  if (auto groups = csv(n.send_groups); !groups.empty()) ndi["groups"]["send"] = text::join(groups, ",");
  if (n.multicast_recv) {
    ndi["multicast"]["recv"]["enable"] = *n.multicast_recv;
    // Subnets are written only when receiving is explicitly on; with the switch off or unset they
    // are dropped.
    if (auto subnets = csv(n.multicast_recv_subnets); *n.multicast_recv && !subnets.empty()) {
      ndi["multicast"]["recv"]["subnets"] = subnets;
    }
  }
  if (n.multicast_send) {
    json::Value& send = ndi["multicast"]["send"];
    send["enable"] = *n.multicast_send;
    // Netmask, prefix and TTL follow the same rule, so a TTL alone passes anything_configured yet
    // adds nothing to the document.
    if (*n.multicast_send) {
      if (auto mask = text::trim(n.multicast_netmask); !mask.empty()) send["netmask"] = std::string(mask);
      if (auto prefix = text::trim(n.multicast_netprefix); !prefix.empty()) send["netprefix"] = std::string(prefix);
      if (n.multicast_ttl) send["ttl"] = *n.multicast_ttl;
    }
  }
  if (auto discovery = csv(n.discovery); !discovery.empty()) {
    ndi["networks"]["discovery"] = text::join(discovery, ",");
  }
  if (auto ips = address_list(n, channels); !ips.empty()) ndi["networks"]["ips"] = text::join(ips, ",");
  put_pair(ndi, "rudp", n.rudp_send, n.rudp_recv);
  put_pair(ndi, "tcp", n.tcp_send, n.tcp_recv);
  put_pair(ndi, "unicast", n.unicast_send, n.unicast_recv);
  json::Value doc = json::Value::object();
  doc["ndi"] = std::move(ndi);
  return doc;
}

std::string apply(const config::Config& config, const std::string& config_path) {
  const auto& network = config.ndi_network;
  if (!anything_configured(network, config.channels)) {
    const std::string path = machine_file();
    std::error_code ec;
    // A failed lookup, such as one refused by permissions, is reported as not present.
    const bool present = fs::exists(fs::status(path, ec)) && !ec;
    return fmt::format("NDI config: machine default ({}{})", path,
                       present ? "" : " — not present, NDI built-in defaults");
  }

  json::Value doc = render(network, config.channels);
  // Runs before the disk is touched, so malformed advanced JSON leaves folder, file and
  // environment as they were. Being merged last, it overrides the rendered settings.
  if (const auto advanced = text::trim(network.advanced); !advanced.empty()) {
    auto parsed = json::parse(advanced);
    if (!parsed) return not_applied("advanced NDI config is not valid JSON");
    if (parsed->is_object() && parsed->contains("ndi")) {
      merge(doc, *parsed);
    } else {
      // Text without the outer key is taken as its content: {"tcp":{}} becomes {"ndi":{"tcp":{}}}
      // and so lines up with the rendered document.
      json::Value wrapped = json::Value::object();
      wrapped["ndi"] = std::move(*parsed);
      merge(doc, wrapped);
    }
  }

  fs::path parent = fs::path(config_path).parent_path();
  // A bare file name has no parent, so the folder becomes "./ndi".
  if (parent.empty()) parent = ".";
  const fs::path folder = parent / "ndi";
  std::error_code ec;
  if (auto made = files::create_private_dirs(folder.string()); !made) return not_applied(made.error().full());
  const std::string file = (folder / kFileName).string();
  if (auto written = files::write_atomic(file, json::to_text(doc, json::Layout::pretty)); !written) {
    return not_applied(written.error().full());
  }

  std::string dir = folder.string();
  // The canonical path is absolute, so the variable keeps its meaning if the working directory
  // changes, and repeated calls compare equal. If it cannot be resolved, the path as built is
  // used.
  if (auto canonical = fs::canonical(folder, ec); !ec) dir = canonical.string();
  // The environment is process-wide and not safe to change while other
  // threads read it: set it only when it changes.
  const char* current = std::getenv(kEnvDir);
  if (current == nullptr || dir != current) setenv(kEnvDir, dir.c_str(), 1);
  return fmt::format("NDI config: private {} = {}", file, json::to_text(doc, json::Layout::compact));
}

}  // namespace quorvel::ndi_setup
