// The encoder settings form with the process-wide clock section at its end,
// and the decoder settings form: each edits the selected channel's record in
// the working copy in place.

#include "ui/encoder_form.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "control/controller.hpp"
#include "ui/app.hpp"
#include "ui/widgets.hpp"

namespace quorvel::ui {

namespace {

// These widths are shared by both forms so that their fields line up. The PID width is small
// because three such fields sit on one line, and the passphrase width leaves room for the checkbox
// beside it.
constexpr float kField = 220.0f;
constexpr float kNumber = 140.0f;
constexpr float kSource = 260.0f;
constexpr float kPassphrase = 180.0f;
constexpr float kPid = 68.0f;

// The shared rows of an SRT endpoint.
void port_row(Grid& grid, config::SrtConfig& srt) {
  // Both forms call this with their own SRT record. ImGui hides the text after ## but still uses
  // it as the widget's identity, so the visible name comes from the grid row alone.
  grid.row("Port");
  drag<std::uint16_t>("##Port", srt.port, 1, 65535, 0.25f, nullptr, kNumber);
  grid.row("Latency ms");
  drag<std::uint32_t>("##Latency ms", srt.latency_ms, 20, 8000, 10.0f, nullptr, kNumber);
}

// Kept apart from port_row because both forms put the passphrase between the two, and the encoder
// form the key length as well.
void stream_id_row(Grid& grid, config::SrtConfig& srt) {
  grid.row("Stream id");
  text_field("##Stream id", srt.stream_id, nullptr, kField);
}

}  // namespace

std::uint32_t suggested_cbr_kbps(std::uint32_t video_kbps, std::uint32_t audio_kbps) {
  // Summed as doubles, since two large 32-bit rates would wrap around in integer arithmetic.
  const double sum = static_cast<double>(video_kbps) + static_cast<double>(audio_kbps);
  // For 6000 video and 128 audio: 6128 × 1.08 is 6618.24, a hundredth of that is raised from 66.18
  // to 67, and the result is 6700.
  const double raised = std::ceil(sum * 1.08 / 100.0) * 100.0;
  // The clamp has to come before the cast, because converting a double outside the 32-bit range is
  // undefined.
  return static_cast<std::uint32_t>(std::clamp(raised, 0.0, 4294967295.0));
}

// A stored 16 gives AES-128. The text is computed, not looked up, so a length outside the form's
// list still gets a face.
std::string key_len_face(std::uint16_t key_len) { return fmt::format("AES-{}", key_len * 8); }

const char* srt_host_label(std::string_view mode) { return mode == "caller" ? "Host" : "Host (ignored)"; }

// When no channel has the selected id nothing is drawn at all, the clock section included, since
// clock_group is called from the end of this method.
void App::config_panel() {
  auto record = working.channel_mut(selected);
  if (!record) return;
  config::ChannelConfig& ch = **record;

  heading("Source");
  {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("NDI source");
    ImGui::SameLine();
    std::vector<const char*> names;
    // The pointers borrow the strings held in `sources`, so that list must not change until
    // choice_list has returned.
    for (const auto& s : sources) names.push_back(s.c_str());
    const auto at = std::ranges::find(sources, ch.ndi.source);
    // A stored source that was not found gives -1, so no entry is marked, yet its name still shows
    // as the face and stays in the record until another is picked.
    const int current = at == sources.end() ? -1 : static_cast<int>(at - sources.begin());
    const std::string face = ch.ndi.source.empty() ? std::string("— choose —") : ch.ndi.source;
    // Only a result of 0 or more counts as a pick. `names` was filled in the order of `sources`,
    // so the same index fits both.
    if (const int chosen = choice_list("##ndi-src", face, names, current, kSource); chosen >= 0) {
      ch.ndi.source = sources[static_cast<std::size_t>(chosen)];
    }
  }
  if (ImGui::Button("Refresh")) refresh_sources();
  if (sources_rx) {
    ImGui::SameLine();
    spinner("##searching");
  }
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(fmt::format("{} found", sources.size()).c_str());
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Extra IPs");
  ImGui::SameLine();
  text_field("##Extra IPs", ch.ndi.extra_ips, "10.1.2.3,10.1.2.4", kField);
  if (const auto error = controller->ndi_error()) coloured(kRed, *error);

  gap();
  heading("Video");
  // Declared in the if, the grid lives until the closing brace, and its rows are drawn only when
  // it tests true. The other sections follow the same pattern.
  if (Grid grid("video"); grid) {
    config::VideoConfig& v = ch.video;
    static const Item<std::string> kCodecs[] = {{"H.264", "h264"}, {"H.265 / HEVC", "h265"}};
    grid.row("Codec");
    choice<std::string>("##vcodec", v.codec, kCodecs, "H.264", kField);
    grid.row("Scan");
    // Each pair holds the text shown and the word stored. Rewording the first is harmless to the
    // record, while changing the second changes what is written to it.
    word_choice("##vscan", v.scan,
                {{"auto (follow the source)", "auto"},
                 {"progressive", "progressive"},
                 {"interlaced (1080i, NVENC H.264)", "interlaced"}},
                kField);
    grid.row("Encoder");
    word_choice("##venc", v.encoder,
                {{"auto (NVENC if present)", "auto"}, {"nvenc", "nvenc"}, {"software (OpenH264 / x265)", "software"}},
                kField);
    grid.row("Bitrate kbit/s");
    drag<std::uint32_t>("##Bitrate kbit/s", v.bitrate_kbps, 100, 100000, 50.0f, nullptr, kNumber);
    grid.row("GOP seconds");
    drag("##GOP seconds", v.gop_seconds, 0.25f, 10.0f, 0.1f, "%.2f", kNumber);
    grid.row("Profile");
    choice("##profile", v.profile, {"baseline", "main", "high"}, kField);
    grid.row("Threads (0 = auto)");
    drag<std::uint32_t>("##Threads (0 = auto)", v.threads, 0, 32, 0.25f, nullptr, kNumber);
  }

  gap();
  heading("Audio (AAC-LC)");
  if (Grid grid("audio"); grid) {
    grid.row("Enabled");
    ImGui::Checkbox("##Enabled", &ch.audio.enabled);
    grid.row("Bitrate kbit/s");
    drag<std::uint32_t>("##Bitrate kbit/s", ch.audio.bitrate_kbps, 32, 320, 8.0f, nullptr, kNumber);
  }
  audio_proc_group("enc", ch.audio.processing);

  gap();
  heading("Transport stream");
  config::TsOutConfig& ts = ch.ts;
  if (Grid grid("ts"); grid) {
    grid.row("Transport kbit/s (0 = VBR)");
    drag<std::uint32_t>("##Transport kbit/s (0 = VBR)", ts.transport_bitrate_kbps, 0, 200000, 100.0f, nullptr,
                        kNumber);
    grid.row("PCR interval ms");
    // The upper limit of 40 is also the figure above which encoder_ts_rows colours the measured
    // interval red, so the two belong together.
    drag<std::uint32_t>("##PCR interval ms", ts.pcr_interval_ms, 10, 40, 0.25f, nullptr, kNumber);
    grid.row("PAT/PMT interval ms");
    drag<std::uint32_t>("##PAT/PMT interval ms", ts.pat_pmt_interval_ms, 50, 500, 10.0f, nullptr, kNumber);
    grid.row("Decoder delay ms");
    drag<std::uint32_t>("##Decoder delay ms", ts.decoder_delay_ms, 100, 2000, 10.0f, nullptr, kNumber);
    grid.row("Service name");
    text_field("##Service name", ts.service_name, nullptr, kField);
    grid.row("Provider");
    text_field("##Provider", ts.provider_name, nullptr, kField);
    grid.row("Service id");
    drag<std::uint16_t>("##Service id", ts.service_id, 1, 65535, 0.25f, nullptr, kNumber);
    grid.row("Video / audio / PMT PID");
    // The range keeps clear of the low PIDs reserved for tables and of 8191, which marks null
    // packets.
    drag<std::uint16_t>("##video_pid", ts.video_pid, 32, 8186, 0.25f, nullptr, kPid);
    ImGui::SameLine();
    drag<std::uint16_t>("##audio_pid", ts.audio_pid, 32, 8186, 0.25f, nullptr, kPid);
    ImGui::SameLine();
    drag<std::uint16_t>("##pmt_pid", ts.pmt_pid, 32, 8186, 0.25f, nullptr, kPid);
  }
  // Computed after the rows above, so it follows an edit in the same frame. Audio that is switched
  // off counts as 0, whatever bitrate is still stored for it.
  const std::uint32_t suggested =
      suggested_cbr_kbps(ch.video.bitrate_kbps, ch.audio.enabled ? ch.audio.bitrate_kbps : 0);
  weak(fmt::format("suggested CBR {} kbit/s", suggested));
  ImGui::SameLine();
  // The suggestion reaches the record only through this button; later bitrate edits move the
  // suggestion but not the stored rate. With both bitrates at the top of their fields it is
  // 108400, still within the transport field's range.
  if (ImGui::SmallButton("use##cbr")) ts.transport_bitrate_kbps = suggested;

  gap();
  heading("SRT");
  if (Grid grid("srt"); grid) {
    config::SrtConfig& srt = ch.srt;
    grid.row("Mode");
    choice("##srtmode", srt.mode, {"caller", "listener"}, kField);
    // Read after the mode list, so the label follows a new mode at once. The field itself stays
    // editable in either mode.
    grid.row(srt_host_label(srt.mode));
    text_field("##Host", srt.host, nullptr, kField);
    port_row(grid, srt);
    grid.row("Passphrase");
    // show_secrets belongs to the App and not to the channel, so the checkbox beside this field
    // also governs the decoder form's passphrase, which has no checkbox of its own.
    secret_field("##Passphrase", srt.passphrase, show_secrets, nullptr, kPassphrase);
    ImGui::SameLine();
    ImGui::Checkbox("show", &show_secrets);
    static constexpr Item<std::uint16_t> kKeyLens[] = {{"AES-128", 16}, {"AES-192", 24}, {"AES-256", 32}};
    grid.row("Key length");
    choice<std::uint16_t>("##keylen", srt.key_len, kKeyLens, key_len_face(srt.key_len), kField);
    stream_id_row(grid, srt);
  }

  gap();
  clock_group();
}

void App::clock_group() {
  heading("Clock");
  weak("process-wide — the same for every channel");
  if (Grid grid("clock"); grid) {
    // This comes from the working copy itself and not from a channel's record, so the selected
    // channel makes no difference here.
    config::ClockConfig& settings = working.clock;
    // Must stay in the order of kLabels, because the chosen index is looked up here. The system
    // clock has to remain at index 1, the position passed as the current one below.
    static constexpr clock::Reference kKinds[] = {clock::Reference::monotonic, clock::Reference::system};
    static constexpr const char* kLabels[] = {"host timer (free-running)", "system clock (PTP-disciplined)"};
    // Read once before the list is drawn, so that the face and the marked entry agree; a pick
    // shows in them from the next frame.
    const bool system = settings.reference == clock::Reference::system;
    grid.row("Reference");
    if (const int chosen = choice_list("##clockref", system ? "system / PTP" : "host timer", kLabels,
                                       system ? 1 : 0, 0.0f);
        chosen >= 0) {
      settings.reference = kKinds[chosen];
    }
    grid.row("Lock output to reference");
    ImGui::Checkbox("repeat / drop source frames to hold the reference rate", &settings.lock_output);
  }
  weak("system/PTP: pace PCR on the OS clock — only as good as what disciplines it (ptp4l + phc2sys, or a PTP "
       "client on Windows)");
}

// Works on the decoder's own SRT record, which is separate from the one the encoder form edits, so
// a channel can listen on one side and call on the other.
void App::decoder_panel() {
  auto record = working.channel_mut(selected);
  if (!record) return;
  config::DecoderConfig& d = (*record)->decoder;
  config::SrtConfig& srt = d.srt;

  heading("Decoder");
  weak("SRT in → H.264/AAC decode → NDI out");
  if (Grid grid("decoder"); grid) {
    grid.row("Start with app");
    ImGui::Checkbox("##Start with app", &d.enabled);
    grid.row("NDI source name");
    text_field("##NDI source name", d.ndi_name, nullptr, kField);
    grid.row("Mode");
    choice("##dmode", srt.mode, {"listener", "caller"}, kField);
    // Tested after the mode list, so the row appears in the frame in which caller is picked.
    // Hiding it leaves the stored host as it was.
    if (srt.mode == "caller") {
      grid.row("Host");
      text_field("##Host", srt.host, nullptr, kField);
    }
    port_row(grid, srt);
    grid.row("Passphrase");
    secret_field("##Passphrase", srt.passphrase, show_secrets, nullptr, kPassphrase);
    stream_id_row(grid, srt);
    grid.row("Output delay ms");
    drag<std::uint32_t>("##Output delay ms", d.output_delay_ms, 0, 5000, 10.0f, nullptr, kNumber);
    grid.row("Audio");
    ImGui::Checkbox("decode and send", &d.audio);
    grid.row("Decoder");
    word_choice("##dhw", d.hw,
                {{"auto (NVDEC if present)", "auto"},
                 {"nvdec", "nvdec"},
                 {"software (OpenH264 / libde265)", "software"}},
                kField);
    grid.row("NDI timecode");
    word_choice("##dtc", d.timecode,
                {{"synthesize (NDI stamps the send time)", "synthesize"},
                 {"pts (from the stream, anchored at the first picture)", "pts"}},
                kField);
  }
}

}  // namespace quorvel::ui
