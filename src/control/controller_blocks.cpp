// Starting, stopping and restarting a channel's blocks, with their taps and
// audit entries.

#include <deque>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "control/controller.hpp"

namespace quorvel::controller {

namespace {

using result::Error;
using result::Status;

// The word that makes a block take its pictures from another of its channel.
constexpr std::string_view kFromDelay = "delay";
constexpr std::string_view kFromDecoder = "decoder";

// Empties the slot and stops the engine. `op` stays held until the old
// engine has wound down, so that the next start never meets its sockets;
// queries read the running mark and do not wait.
template <class Engine>
bool stop_slot(Slot<Engine>& slot) {
  std::lock_guard op(slot.op);
  std::unique_ptr<Engine> engine = slot.take();
  if (!engine) return false;
  engine->stop();
  return true;
}

// One slot at shutdown: `op` taken, the engine out of the slot and asked to
// stop, not yet waited for. `op` stays held until the stop is over, as in
// `stop_slot`.
template <class Engine>
struct Asked {
  std::unique_lock<std::mutex> op;
  std::unique_ptr<Engine> engine;

  explicit Asked(Slot<Engine>& slot) : op(slot.op), engine(slot.take()) {
    if (engine) engine->request_stop();
  }
  // Waits for the engine to wind down; false when the slot was empty.
  bool join() {
    if (!engine) return false;
    engine->stop();
    return true;
  }
};

// A channel's three slots at shutdown, taken in the order every start takes
// them: the encoder, the delay, then the decoder.
struct ChannelStop {
  explicit ChannelStop(Channel& channel)
      : id(channel.id), encoder(channel.encoder), delay(channel.delay), decoder(channel.decoder) {}

  std::uint32_t id;
  Asked<engine::Engine> encoder;
  Asked<delay::DelayEngine> delay;
  Asked<decoder::DecEngine> decoder;
};

// The shared part of every start: the channel, its slot held for the whole
// start, a running engine left as it is, the channel's record; `start`
// makes the engine from the channel and its record.
template <class Engine, class Start>
Status start_in(const Controller& controller, std::uint32_t id, Slot<Engine> Channel::*slot, Start start) {
  auto found = controller.channel(id);
  if (!found) return found.error();
  Channel& ch = **found;
  Slot<Engine>& s = ch.*slot;
  std::lock_guard op(s.op);
  if (s.engine() != nullptr) return result::ok();
  auto record = controller.channel_cfg(id);
  if (!record) return record.error();
  result::Result<std::unique_ptr<Engine>> engine = start(ch, *record);
  if (!engine) return engine.error();
  s.put(std::move(*engine));
  return result::ok();
}

}  // namespace

result::Result<ndi::Ndi> Controller::need_ndi() const {
  if (ndi_) return *ndi_;
  return Error(ndi_error_.value_or("NDI runtime not loaded"));
}

// ---- Starts ----

Status Controller::start_encoder_inner(std::uint32_t id) {
  auto start = [&](Channel& ch, config::ChannelConfig& record) -> result::Result<std::unique_ptr<engine::Engine>> {
    if (auto valid = config::ChannelConfig::validate_for_encode(record); !valid) return valid.error();
    auto ndi = need_ndi();
    if (!ndi) return ndi.error();
    std::optional<delay::Feed> tap;
    if (text::trim(record.ndi.source) == kFromDelay) {
      std::lock_guard delay_op(ch.delay.op);  // order: encoder, then delay
      if (ch.delay.engine() == nullptr) {
        return Error("encoder source is \"delay\" but this channel's delay block is not running");
      }
      tap = ch.delay.engine()->tap();
    }
    const config::ClockConfig clock = config().clock;
    return engine::Engine::start(config::ChannelConfig::encoder_settings(record, clock), *ndi,
                                 ch.encoder_stats, ch.encoder_preview, std::move(tap), options_.spawn);
  };
  return start_in(*this, id, &Channel::encoder, start);
}

Status Controller::start_decoder_inner(std::uint32_t id) {
  auto start = [&](Channel& ch, config::ChannelConfig& record) -> result::Result<std::unique_ptr<decoder::DecEngine>> {
    if (auto valid = config::ChannelConfig::validate_decoder(record); !valid) return valid.error();
    record.decoder.ndi_name = ndi_name(record.decoder.ndi_name);
    auto ndi = need_ndi();
    if (!ndi) return ndi.error();
    return decoder::DecEngine::start(record.decoder, *ndi, ch.decoder_stats, ch.decoder_preview, record.scte);
  };
  return start_in(*this, id, &Channel::decoder, start);
}

Status Controller::start_delay_inner(std::uint32_t id) {
  auto start = [&](Channel& ch, config::ChannelConfig& record) -> result::Result<std::unique_ptr<delay::DelayEngine>> {
    if (auto valid = config::ChannelConfig::validate_delay(record); !valid) return valid.error();
    record.delay.ndi_name = ndi_name(record.delay.ndi_name);
    auto ndi = need_ndi();
    if (!ndi) return ndi.error();
    delay::StartSettings settings;
    if (text::trim(record.delay.source) == kFromDecoder) {
      std::lock_guard decoder_op(ch.decoder.op);  // order: delay, then decoder
      if (ch.decoder.engine() == nullptr) {
        return Error("delay source is \"decoder\" but this channel's decoder is not running — start it first");
      }
      settings.decoder_feed = ch.decoder.engine()->tap();
    }
    settings.channel = id;
    settings.delay = std::move(record.delay);
    settings.stats = ch.delay_stats;
    settings.preview = ch.delay_preview;
    settings.preview_in = ch.delay_pre_preview;
    settings.scte = record.scte;
    settings.hub = hub_;
    settings.clips = clips_.sink();  // the output hands each dump's frames to the clip writer
    return delay::DelayEngine::start(*ndi, std::move(settings), options_.spawn);
  };
  return start_in(*this, id, &Channel::delay, start);
}

std::string Controller::encoder_detail(std::uint32_t id) const {
  auto r = channel_cfg(id);
  if (!r) return {};
  return fmt::format("{} → srt {} {}:{}", r->ndi.source, r->srt.mode, r->srt.host, r->srt.port);
}

std::string Controller::decoder_detail(std::uint32_t id) const {
  auto r = channel_cfg(id);
  if (!r) return {};
  const config::SrtConfig& srt = r->decoder.srt;
  return fmt::format("srt {} {}:{} → NDI '{}'", srt.mode, srt.host, srt.port, ndi_name(r->decoder.ndi_name));
}

std::string Controller::delay_detail(std::uint32_t id) const {
  auto r = channel_cfg(id);
  if (!r) return {};
  return fmt::format("{} depth {} s → NDI '{}'", r->delay.source, text::decimal(r->delay.depth_s),
                     ndi_name(r->delay.ndi_name));
}

Status Controller::start_encoder(const audit::Actor& actor, std::uint32_t id) {
  Status result = start_encoder_inner(id);
  audit_->write_ch(actor, id, "encoder.start", outcome(result, encoder_detail(id)));
  return result;
}

Status Controller::start_decoder(const audit::Actor& actor, std::uint32_t id) {
  Status result = start_decoder_inner(id);
  audit_->write_ch(actor, id, "decoder.start", outcome(result, decoder_detail(id)));
  return result;
}

Status Controller::start_delay(const audit::Actor& actor, std::uint32_t id) {
  const std::string detail = delay_detail(id);
  Status result = [&]() -> Status {
    auto found = find(id);
    if (!found) return found.error();
    if (auto allowed = (*found)->delay_lock.check(actor); !allowed) return allowed;
    return start_delay_inner(id);
  }();
  audit_->write_ch(actor, id, "delay.start", outcome(result, detail));
  return result;
}

// ---- Stops ----

void stop_block_of(Channel& channel, std::string_view name) {
  if (name == kEncoder) {
    stop_slot(channel.encoder);
  } else if (name == kDecoder) {
    stop_slot(channel.decoder);
  } else if (name == kDelay) {
    stop_slot(channel.delay);
  }
}

void Controller::stop_encoder(const audit::Actor& actor, std::uint32_t id) {
  auto found = find(id);
  if (!found) return;
  if (options_.before_stop) options_.before_stop(id, kEncoder);
  if (stop_slot((*found)->encoder)) audit_->write_ch(actor, id, "encoder.stop", "");
  alarms_.clear_block(kEncoder, id);
}

void Controller::stop_decoder(const audit::Actor& actor, std::uint32_t id) {
  auto found = find(id);
  if (!found) return;
  if (options_.before_stop) options_.before_stop(id, kDecoder);
  if (stop_slot((*found)->decoder)) audit_->write_ch(actor, id, "decoder.stop", "");
  alarms_.clear_block(kDecoder, id);
}

Status Controller::stop_delay(const audit::Actor& actor, std::uint32_t id) {
  Status allowed = [&]() -> Status {
    auto found = find(id);
    if (!found) return found.error();
    return (*found)->delay_lock.check(actor);
  }();
  if (!allowed) {
    audit_->write_ch(actor, id, "delay.stop", outcome(allowed, ""));
    return allowed;
  }
  auto found = find(id);
  if (!found) return found.error();
  if (stop_slot((*found)->delay)) audit_->write_ch(actor, id, "delay.stop", "");
  alarms_.clear_block(kDelay, id);
  return result::ok();
}

void Controller::stop_block(std::uint32_t id, std::string_view name) {
  auto found = find(id);
  if (!found) return;
  stop_block_of(**found, name);
  alarms_.clear_block(name, id);
}

void Controller::stop_all(const audit::Actor& actor) {
  // A configuration write under way ends first, file, swap and audit entry
  // together, and none begins while the blocks stop.
  std::lock_guard write(write_mutex_);
  // Every block of every channel is asked to stop before any is waited for,
  // so the whole stop takes about as long as its slowest block. A block fed
  // by another's tap ends on its own flag, whichever of the two winds down
  // first. The joins and their audit entries then go channel by channel,
  // encoder, decoder, delay, as an operator's stops would.
  const auto all = channels();
  std::deque<ChannelStop> stopping;
  for (const auto& channel : all) {
    if (options_.before_stop) {
      options_.before_stop(channel->id, kEncoder);
      options_.before_stop(channel->id, kDecoder);
    }
    stopping.emplace_back(*channel);
  }
  for (ChannelStop& s : stopping) {
    if (s.encoder.join()) audit_->write_ch(actor, s.id, "encoder.stop", "");
    alarms_.clear_block(kEncoder, s.id);
    if (s.decoder.join()) audit_->write_ch(actor, s.id, "decoder.stop", "");
    alarms_.clear_block(kDecoder, s.id);
    if (s.delay.join()) {
      audit_->write_ch(actor, s.id, "delay.stop", "shutdown");
      alarms_.clear_block(kDelay, s.id);
    }
  }
  stopping.clear();  // the engines go, then every slot's `op` is let go
  hub_->stop();
}

// ---- Restart and reset ----

Status Controller::restart_block(const audit::Actor& actor, std::uint32_t id, std::string_view name,
                                 std::string_view reason) {
  auto record = channel_cfg(id);
  if (!record) return record.error();
  audit_->write_ch(actor, id, "block.restart", fmt::format("{} — {}", name, reason));

  Status result;
  if (name == kEncoder) {
    stop_encoder(actor, id);
    result = start_encoder(actor, id);
  } else if (name == kDecoder) {
    const bool delay_feeds = delay_running(id) && text::trim(record->delay.source) == kFromDecoder;
    stop_decoder(actor, id);
    result = start_decoder(actor, id);
    if (result && delay_feeds) {
      spdlog::info("channel {}: {} restart — the delay takes its pictures from it, restarting the delay too", id,
                   name);
      // The delay must not be left without its feed unnoticed: a refusal
      // (the channel lock, say) is the restart's result, logged below.
      result = stop_delay(actor, id);
      if (result) result = start_delay(actor, id);
    }
  } else if (name == kDelay) {
    const bool encoder_feeds = encoder_running(id) && text::trim(record->ndi.source) == kFromDelay;
    (void)stop_delay(actor, id);
    result = start_delay(actor, id);
    if (result && encoder_feeds) {
      spdlog::info("channel {}: delay restart — the encoder takes its pictures from it, restarting the encoder too",
                   id);
      stop_encoder(actor, id);
      if (Status again = start_encoder(actor, id); !again) {
        spdlog::error("channel {}: encoder not restarted after its delay: {}", id, again.error().full());
      }
    }
  } else {
    result = Error(fmt::format("unknown block '{}'", text::excerpt(name)));
  }
  if (!result) {
    spdlog::error("channel {}: restart {} ({}): {}", id, text::excerpt(name), text::excerpt(reason),
                  result.error().full());
  }
  return result;
}

Status Controller::reset_stats(const audit::Actor& actor, std::uint32_t id, std::string_view name) {
  auto found = find(id);
  if (!found) return found.error();
  Channel& ch = **found;
  auto reset = [](auto& cell) {
    std::lock_guard lock(cell.mutex);
    cell.stats.reset();
  };
  if (name == kEncoder) {
    reset(*ch.encoder_stats);
  } else if (name == kDecoder) {
    reset(*ch.decoder_stats);
  } else if (name == kDelay) {
    reset(*ch.delay_stats);
  } else {
    return Error("unknown block");
  }
  audit_->write_ch(actor, id, "stats.reset", name);
  return result::ok();
}

}  // namespace quorvel::controller
