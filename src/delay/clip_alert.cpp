/*
 * Builds the notices of one dump and sends them. `alert` settles the host name, mails the text and
 * HTML bodies, then posts one JSON body to each webhook address in turn. A failure is logged and
 * stops neither the other channel nor the remaining addresses. Both mail bodies share one label,
 * clip description and link, so their wording stays in step.
 */
#include "delay/clip_alert.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "alarms/alarm_time.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "config/notify_addresses.hpp"

namespace quorvel::clip {
namespace {

// Filled in at `{0}` of the HTML table, so the label cells share one style.
constexpr std::string_view kLabelStyle = "style=\"padding:2px 12px 2px 0;color:#666\"";

// Sizes are in decimal megabytes: 12,345,678 bytes read "12.3 MB". A truncated clip also tells how
// much of the dump it holds, as in "last 60.0 s of 90.0 s". A status other than written or
// truncated shows the note in place of a file.
std::string clip_text(const DumpRecord& r) {
  const std::string size = fmt::format("{:.1f} MB", static_cast<double>(r.bytes) / 1e6);
  if (r.status == kTruncated) return fmt::format("{} ({}, last {:.1f} s of {:.1f} s)", r.name, size, r.clip_s, r.seconds);
  if (r.status == kWritten) return fmt::format("{} ({})", r.name, size);
  return fmt::format("not saved — {} ({})", r.note, r.status);
}

// The second word of the `utc` text: its time of day.
std::string time_of_day(std::string_view utc) {
  // For "YYYY-MM-DD HH:MM:SS UTC" the first cut leaves "HH:MM:SS UTC" and the second "HH:MM:SS".
  // Text without a blank gives an empty string.
  std::string_view rest = text::trim(utc);
  const auto space = rest.find_first_of(" \t");
  if (space == std::string_view::npos) return {};
  rest = text::trim(rest.substr(space));
  return std::string(rest.substr(0, rest.find_first_of(" \t")));
}

}  // namespace

std::string alert_label(const DumpRecord& r) {
  const std::string name = r.channel_name.empty() ? "delay" : r.channel_name;
  return r.channel != 0 ? fmt::format("ch {} · {}", r.channel, name) : name;
}

std::optional<std::string> alert_link(const DumpRecord& r, std::string_view public_base_url) {
  std::string_view base = text::trim(public_base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The status test matches `has_clip`. A base made up of slashes has been trimmed to nothing by
  // now and gives no link.
  if (base.empty() || r.name.empty() || (r.status != kWritten && r.status != kTruncated)) return std::nullopt;
  return fmt::format("{}/api/clips/{}", base, r.name);
}

alarms::Mail alert_mail(const DumpRecord& r, std::string_view subject_prefix, std::string_view public_base_url,
                        std::string_view host) {
  const std::string label = alert_label(r);
  const std::string clip = clip_text(r);
  const auto link = alert_link(r, public_base_url);
  alarms::Mail mail;
  // The zone is spelled out here because `time_of_day` drops that word.
  mail.subject = fmt::format("{} DUMP on {} at {} UTC", text::trim(subject_prefix), label, time_of_day(r.utc));
  // "Flushed" shows the frames removed from the delay, which can be more than the clip holds.
  mail.text = fmt::format(
      "quorvel DUMP alert\n\nChannel:  {} ({})\nWhen:     {}\nBy:       {} via {}\nFlushed:  {} frames ({:.1f} s)\n"
      "Depth:    {:.1f} s → {:.1f} s\nClip:     {}\n",
      label, host, r.utc, r.principal, r.origin, r.frames, r.seconds, r.depth_before_s, r.depth_after_s, clip);
  if (link) {
    mail.text += fmt::format("\nView the dumped content (sign-in required):\n{}\n", *link);
  } else {
    mail.text += "\n(Set clips.public_base_url to include a link to the clip.)\n";
  }
  const auto e = [](std::string_view t) { return esc(t); };
  // The placeholders are numbered because `{0}` is used six times, and fmt does not allow numbered
  // and automatic ones in one string. A new cell therefore needs its own index, and inserting an
  // argument shifts those after it.
  mail.html = fmt::format(
      "<h2 style=\"margin:0 0 12px;color:#0284c7\">quorvel DUMP</h2><table style=\"font:14px "
      "sans-serif;border-collapse:collapse\">"
      "<tr><td {0}>Channel</td><td><b>{1}</b> ({2})</td></tr>"
      "<tr><td {0}>When</td><td>{3}</td></tr>"
      "<tr><td {0}>By</td><td>{4} via {5}</td></tr>"
      "<tr><td {0}>Flushed</td><td>{6} frames ({7:.1f} s)</td></tr>"
      "<tr><td {0}>Depth</td><td>{8:.1f} s &rarr; {9:.1f} s</td></tr>"
      "<tr><td {0}>Clip</td><td>{10}</td></tr></table>",
      kLabelStyle, e(label), e(host), e(r.utc), e(r.principal), e(r.origin), r.frames, r.seconds, r.depth_before_s,
      r.depth_after_s, e(clip));
  // Without a link the HTML body just ends after the table; the hint about the setting is in the
  // text body alone.
  if (link) {
    mail.html += fmt::format(
        "<p style=\"margin:16px 0 4px\"><a href=\"{}\" style=\"background:#0284c7;color:#fff;padding:8px "
        "14px;border-radius:6px;text-decoration:none;font:14px sans-serif\">View dumped content</a></p><p "
        "style=\"font:12px sans-serif;color:#666\">Sign-in required.</p>",
        *link);
  }
  return mail;
}

std::string alert_webhook_body(const DumpRecord& r, std::string_view host) {
  json::Value body = json::Value::object();
  body["category"] = "delay";
  body["channel"] = r.channel;
  // The same fallback name as in `alert_label`, but without the channel prefix, since the number
  // has its own member.
  body["channelName"] = r.channel_name.empty() ? std::string("delay") : r.channel_name;
  body["clip"] = r.name;
  body["clipBytes"] = r.bytes;
  body["clipStatus"] = r.status;
  body["code"] = "DUMP";
  body["depthAfterSeconds"] = r.depth_after_s;
  body["depthBeforeSeconds"] = r.depth_before_s;
  // The whole record is nested as well, so values such as `origin` and `seconds` appear both here
  // and at the top level.
  body["dump"] = record::to_value(r);
  body["event"] = "dump";
  body["frames"] = r.frames;
  body["friendlyName"] = "Dump";
  body["host"] = std::string(host);
  body["instance"] = std::string(host);
  body["oneShot"] = true;
  body["origin"] = r.origin;
  body["principal"] = r.principal;
  body["seconds"] = r.seconds;
  body["severity"] = "info";
  // `time` and `whenUtc` both come from `unix`, as a number of seconds and as text.
  body["time"] = r.unix;
  body["whenUtc"] = alarms::iso_string(r.unix);
  return json::to_text(body, json::Layout::compact);
}

void alert(const config::Config& config, const DumpRecord& record, const AlertTransport& transport) {
  // Settled once, so the mail and the webhooks name the same host.
  const std::string host = transport.host.empty() ? alarms::instance_name() : transport.host;
  if (config.clips.alert_email && config.email.enabled) {
    const alarms::Mail mail = alert_mail(record, config.email.subject_prefix, config.clips.public_base_url, host);
    auto sent = alarms::send_email(config.email, mail.subject, mail.text, mail.html, transport.mail);
    // On success `sent` holds the recipient count. An error is logged and control still goes on to
    // the webhooks.
    if (sent) {
      spdlog::info("dump alert emailed to {} recipient(s): {}", *sent, alarms::header_text(mail.subject));
    } else {
      spdlog::warn("dump alert email failed: {}", sent.error().full());
    }
  }
  if (config.clips.alert_webhook && config.webhooks.enabled) {
    // Built once before the loop, so each address gets the same bytes.
    const std::string body = alert_webhook_body(record, host);
    for (const auto& url : alarms::webhook_urls(config.webhooks.urls)) {
      auto posted = alarms::post_webhook(config.webhooks, url, body, transport.webhook);
      if (posted) {
        spdlog::info("dump webhook {}: {}", alarms::loggable_url(url), *posted);
      } else {
        spdlog::warn("dump webhook {} failed: {}", alarms::loggable_url(url), posted.error().full());
      }
    }
  }
}

}  // namespace quorvel::clip
