// The delay's NDI source thread "dsrc": the one producer that waits when its
// queues are full, so that a slow ingest holds the receiver back instead of
// losing programme frames. Metadata becomes side data and never waits.
#include <variant>

#include "base/stop.hpp"
#include "delay/delay.hpp"

namespace quorvel::delay {
namespace {

// A source silent this long is reported lost.
constexpr auto kNoVideo = std::chrono::seconds(3);
constexpr std::uint32_t kCaptureMs = 100;

}  // namespace

std::optional<Payload> metadata_payload(std::string_view text, const config::ScteConfig& scte, std::uint64_t number) {
  if (scte.enabled && scte.accept_from_ndi) {
    if (auto bytes = scte::read_vanc_user_data(text))
      return Payload{Payload::Cue{scte::Cue::from_104(scte::Source::ndi, std::move(*bytes), number)}};
  }
  if (!scte.pass_other_metadata) return std::nullopt;
  if (text.size() > 4 && text.starts_with("<ndi_")) return std::nullopt;  // the runtime's own
  return Payload{Payload::Metadata{std::string(text)}};
}

void ndi_source_thread(ndi::Ndi ndi, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SharedDelayStats> stats,
                       std::string source, chan::Sender<ndi::VideoFrame> video, chan::Sender<ndi::AudioFrame> audio,
                       chan::Sender<Payload> payloads, config::ScteConfig scte) {
  auto receiver = ndi.receiver(source, kReceiverName);
  if (!receiver) {
    stats->log("NDI receiver: " + receiver.error().full());
    return;
  }
  auto last_picture = Clock::now();
  std::uint64_t pictures = 0;
  std::uint64_t made = 0;  // payloads made, the next cue's number
  while (!stop->load()) {
    auto got = receiver->capture(kCaptureMs);
    if (!got) {
      stop::sleep_for(stop::kStep, *stop);
      continue;
    }
    if (std::holds_alternative<ndi::Nothing>(*got)) {
      if (Clock::now() - last_picture > kNoVideo) {
        std::lock_guard lock(stats->mutex);
        if (stats->stats.source_connected) stats->stats.log("NDI: no video for 3 s");
        stats->stats.source_connected = false;
      }
    } else if (auto* frame = std::get_if<ndi::VideoFrame>(&*got)) {
      last_picture = Clock::now();
      if (receiver->frame_metadata) {
        if (auto p = metadata_payload(*receiver->frame_metadata, scte, made)) {
          ++made;
          payloads.try_send(std::move(*p));  // a full queue loses it
        }
      }
      frame->seq = pictures++;
      video.send(std::move(*frame));  // waits for room; refused once the ingest is gone
    } else if (auto* block = std::get_if<ndi::AudioFrame>(&*got)) {
      audio.send(std::move(*block));
    } else if (auto* meta = std::get_if<ndi::Metadata>(&*got)) {
      if (auto p = metadata_payload(meta->text, scte, made)) {
        ++made;
        if (!payloads.try_send(std::move(*p))) stats->log("SCTE: payload queue full — cue dropped");
      }
    } else {
      stop::sleep_for(stop::kStep, *stop);
    }
  }
}

}  // namespace quorvel::delay
