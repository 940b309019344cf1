/*
 * Measures a delay from outside by receiving its input and output over NDI at once and pairing
 * their frames through the counter read from each picture. prove_delay runs one capture thread per
 * side, and after both are joined evaluate compares the two captures, prints the figures and gives
 * the verdict. Arrival times from one steady clock give the delay, while the timecodes are checked
 * for passing through unchanged. The sending half, testsend, feeds a generated pattern with such
 * counters from its own thread through bounded queues to an NDI sender.
 */
#include "delay/prove.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <memory>
#include <ostream>
#include <variant>

#include <fmt/format.h>

#include "base/chan.hpp"
#include "base/pool.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

namespace quorvel::prove {
namespace {

using Clock = std::chrono::steady_clock;

// Flushed per line, so that progress shows at once even when the stream is buffered.
void say(std::ostream& err, const std::string& line) { err << line << '\n' << std::flush; }

// a - b held within the 64-bit range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // A subtraction overflows just when the signs differ, so b's sign tells the direction: a
  // negative b pushes the result past the maximum, a positive one below the minimum.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::lowest();
}

// (a - b) / 10,000: a difference of 100 ns counts in milliseconds.
double ms_between(std::int64_t a, std::int64_t b) {
  // Widened to 128 bits first, because a timecode can hold the largest 64-bit value. A difference
  // of 400,000 gives 40 ms.
  return static_cast<double>(static_cast<__int128>(a) - b) / 10'000.0;
}

// A running minimum, maximum and sum.
struct Spread {
  // The extremes are swapped so that the first value replaces both. They mean nothing until add
  // has run, so evaluate prints them only after a match.
  double min = std::numeric_limits<double>::max();
  double max = -std::numeric_limits<double>::max();
  double sum = 0.0;

  void add(double v) {
    min = std::min(min, v);
    max = std::max(max, v);
    sum += v;
  }
};

constexpr std::size_t kExamples = 5;     // mismatch examples listed
constexpr std::uint64_t kFirstLines = 5; // per-frame lines before thinning out
constexpr std::size_t kLineEvery = 50;   // then on every 50th output sample

}  // namespace

void TcTrack::push(std::int64_t timecode, std::int32_t fps_n, std::int32_t fps_d) {
  ++frames;
  // 0, negatives and the runtime's "synthesize" value carry no time.
  if (timecode < 1 || timecode == std::numeric_limits<std::int64_t>::max()) {
    // Forgetting the last stamp keeps the next stamped frame from being compared across the hole,
    // which would count as a gap.
    last.reset();
    return;
  }
  ++stamped;
  // The frame period in 100 ns units, multiplied in 64 bits: 30000/1001 gives 333,666. Without a
  // usable rate, 40 ms is assumed.
  const std::int64_t period =
      fps_n >= 1 ? std::int64_t{std::max(fps_d, 1)} * 10'000'000 / fps_n : std::int64_t{400'000};
  if (last) {
    // Both are positive, so the difference cannot overflow.
    const std::int64_t step = timecode - *last;
    if (step == 0) {
      ++repeats;
    } else if (step < 0) {
      ++backward;
    } else if (step > period + period / 2) {
      // Half a period of jitter is tolerated. With a period of 400,000 a step of 600,000 passes,
      // while 800,000 is one gap that adds the 400,000 beyond the expected step.
      ++gaps;
      gap_total += static_cast<std::uint64_t>(step - period);
    }
  }
  last = timecode;
}

std::string TcTrack::summary() const {
  if (stamped == 0) return fmt::format("not stamped on {} frames", frames);
  return fmt::format("stamped on {}/{} frames: gaps {} ({:.0f} ms), repeats {}, backward steps {}", stamped, frames,
                     gaps, static_cast<double>(gap_total) / 10'000.0, repeats, backward);
}

void CounterTrack::push(std::optional<std::uint16_t> counter) {
  if (!counter) {
    // Unlike an unstamped timecode in TcTrack, a missing counter leaves `last` alone, so the next
    // readable one is still compared with the one before the hole.
    ++absent;
    return;
  }
  const std::uint16_t v = *counter;
  ++present;
  if (!first) first = v;
  if (last) {
    // Subtracting modulo 65536 and reading the result as signed carries the count over its wrap:
    // 65534 followed by 2 gives 4, one gap with 3 frames missing. A step back comes out negative
    // and is counted neither as a gap nor as a repeat.
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(v - *last));
    if (d == 0) {
      ++repeats;
    } else if (d >= 2) {
      ++gaps;
      missing += static_cast<std::uint64_t>(d - 1);
    }
  }
  last = v;
}

std::string CounterTrack::summary() const {
  if (present == 0) return "not present";
  return fmt::format("present on {}/{} frames ({} … {}): gaps {} ({} frames missing), repeats {}", present,
                     present + absent, *first, *last, gaps, missing, repeats);
}

// Receives one source until the time is up, `stop` is raised or the receiver fails. Errors are
// returned inside the Capture, so that evaluate can report them next to what was collected.
Capture capture_for(const ndi::Ndi& ndi, std::string_view source, double seconds, const std::atomic<bool>& stop) {
  Capture cap;
  auto rx = ndi.receiver(source, kReceiverName);
  if (!rx) {
    cap.error = rx.error().full();
    return cap;
  }
  const auto start = Clock::now();
  const std::chrono::duration<double> length(seconds);
  while (!stop.load() && Clock::now() - start < length) {
    auto got = rx->capture(200);
    if (!got) {
      cap.error = got.error().full();
      // Leaves the loop but keeps the frames received so far.
      break;
    }
    if (std::holds_alternative<ndi::AudioFrame>(*got)) {
      ++cap.audio;
    } else if (const auto* v = std::get_if<ndi::VideoFrame>(&*got)) {
      // Taken before the counter is read from the picture, so that the reading time does not count
      // as delay.
      const auto arrived = Clock::now();
      ++cap.video;
      // Pushed for unreadable pictures too: the timecode statistics cover all video frames, the
      // samples just those with a counter.
      cap.timecodes.push(v->timecode, v->frame_rate_n, v->frame_rate_d);
      if (const auto counter = testsrc::read_counter(*v)) {
        cap.samples.push_back(Sample{arrived, v->timecode, ndi::utc_100ns(), *counter});
      } else {
        ++cap.unreadable;
      }
    }
  }
  return cap;
}

// Returns true only for a frame-exact result. Each output sample is a repeat, a match with an
// input frame or unmatched, and the verdict follows from those counts.
bool evaluate(const Capture& in, const Capture& out, std::ostream& err) {
  for (const auto& [label, cap] : {std::pair{"in", &in}, std::pair{"out", &out}}) {
    if (cap->error) say(err, fmt::format("prove: {}: {}", label, *cap->error));
    say(err, fmt::format("prove: {}: video {} (counter readable on {}, unreadable {}), audio {} · timecode {}", label,
                         cap->video, cap->samples.size(), cap->unreadable, cap->audio, cap->timecodes.summary()));
  }
  for (const auto& [what, cap] : {std::pair{"the input", &in}, std::pair{"the output", &out}}) {
    if (cap->samples.empty()) {
      say(err, fmt::format("prove: FAIL — no counter-stamped frames on {}", what));
      return false;
    }
  }

  // Where each counter value arrived at the input, oldest first.
  std::vector<std::vector<std::uint32_t>> positions(65536);
  for (std::size_t i = 0; i < in.samples.size(); ++i) positions[in.samples[i].counter].push_back(static_cast<std::uint32_t>(i));
  // `seen` is indexed by counter value and finds repeats at the output; `used` is indexed by input
  // sample and later shows which input frames never came out.
  std::vector<bool> seen(65536, false);
  std::vector<bool> used(in.samples.size(), false);

  std::uint64_t matched = 0, equal = 0, differ = 0, unmatched = 0, repeats = 0, forwards = 0, not_forwards = 0;
  std::uint64_t lines = 0;
  Spread arrival, age;
  std::vector<std::string> examples;
  for (std::size_t n = 0; n < out.samples.size(); ++n) {
    const Sample& o = out.samples[n];
    if (seen[o.counter]) {
      ++repeats;
      // Compared with the output sample just before, not with the first one carrying this counter:
      // a hold may repeat the picture while its timecode runs on.
      if (n > 0 && o.timecode > out.samples[n - 1].timecode) {
        ++forwards;
      } else {
        ++not_forwards;
      }
      continue;
    }
    seen[o.counter] = true;
    const auto& candidates = positions[o.counter];
    // Searched from the newest backwards, because a wrapped counter can occur more than once at
    // the input. The latest arrival not after the output frame is taken; both times come from the
    // same process's steady clock, so they compare directly.
    const auto twin = std::find_if(candidates.rbegin(), candidates.rend(),
                                   [&](std::uint32_t i) { return in.samples[i].arrived <= o.arrived; });
    if (twin == candidates.rend()) {
      // Such a frame has no partner to measure, so it enters neither the delay figures nor the
      // timecode comparison.
      ++unmatched;
      continue;
    }
    const Sample& i = in.samples[*twin];
    used[*twin] = true;
    ++matched;
    const double delay_ms = std::max(0.0, std::chrono::duration<double, std::milli>(o.arrived - i.arrived).count());
    // The time of day at reception minus the timecode, so it reads as a delay only where the
    // timecodes carry UTC.
    const double age_ms = ms_between(o.utc, o.timecode);
    // Saturating, since these timecodes are not filtered as in TcTrack and may be negative or the
    // largest value.
    const std::int64_t step = saturating_sub(o.timecode, i.timecode);
    arrival.add(delay_ms);
    age.add(age_ms);
    std::string suffix;
    if (step == 0) {
      ++equal;
      suffix = "  exact";
    } else {
      ++differ;
      if (examples.size() < kExamples) {
        examples.push_back(fmt::format("counter {} tc in {} out {} (Δ {:+.1f} ms)", o.counter, i.timecode, o.timecode,
                                       static_cast<double>(step) / 10'000.0));
      }
    }
    // `n` counts all output samples, so a 50th one that is a repeat or unmatched prints nothing.
    if (lines < kFirstLines || n % kLineEvery == 0) {
      ++lines;
      say(err, fmt::format("prove: counter {:5}  arrival delay {:8.1f} ms  timecode age {:8.1f} ms  timecode Δ {:+} "
                           "(100 ns){}",
                           o.counter, delay_ms, age_ms, step, suffix));
    }
  }

  // The evaluated window: the input from its first to its last matched frame.
  std::uint64_t window = 0, missing = 0;
  const auto first = std::find(used.begin(), used.end(), true);
  // Input frames outside the first and last match are left out, as the output capture may not have
  // covered them. With flags 0 1 1 0 1 0 the window is 4 frames and 1 is missing.
  if (first != used.end()) {
    const auto last = std::find(used.rbegin(), used.rend(), true).base();  // one past the last used
    window = static_cast<std::uint64_t>(last - first);
    missing = static_cast<std::uint64_t>(std::count(first, last, false));
  }

  if (matched > 0) {
    // The means divide by this, hence the test for at least one match.
    const auto m = static_cast<double>(matched);
    say(err, fmt::format("prove: matched {} output frames to input frames ({} input frames in the evaluated window, {} "
                         "output frames with no input match — before capture started, or fills)",
                         matched, window, unmatched));
    say(err, fmt::format("prove: delay by arrival: min {:.1f} ms  mean {:.1f} ms  max {:.1f} ms  (spread {:.1f} ms)",
                         arrival.min, arrival.sum / m, arrival.max, arrival.max - arrival.min));
    say(err, fmt::format("prove: delay by timecode age at the output: min {:.1f} ms  mean {:.1f} ms  max {:.1f} ms",
                         age.min, age.sum / m, age.max));
    say(err, fmt::format("prove: frames missing in the window: {} · output frames repeated (holds / fills): {}{}",
                         missing, repeats,
                         repeats > 0 ? fmt::format(" — {} continue the timecode forwards, {} do not", forwards,
                                                   not_forwards)
                                     : std::string()));
    say(err, fmt::format("prove: timecode in == timecode out on {}/{} matched frames{}", equal, matched,
                         differ > 0 ? fmt::format(" — {} differ, e.g. {}", differ, text::join(examples, "; "))
                                    : std::string()));
  }

  // Unmatched output frames alone do not fail the proof; they are only reported above.
  // `not_forwards` grows only together with `repeats`.
  if (matched > 0 && differ == 0 && missing == 0 && repeats == 0 && not_forwards == 0) {
    say(err, "prove: PASS — frame-exact and timecode-preserving through the delay");
    return true;
  }
  // Each condition that can fail the test above has its own entry here, so the list is not empty.
  std::vector<std::string> reasons;
  if (matched == 0) reasons.emplace_back("no output frame matched an input frame");
  if (differ > 0) reasons.push_back(fmt::format("{} timecode mismatches", differ));
  if (missing > 0) reasons.push_back(fmt::format("{} frames missing", missing));
  if (repeats > 0) {
    reasons.push_back(fmt::format(
        "{} frames repeated (a dump or a rebuild in the window makes this expected — see the figures above)", repeats));
  }
  if (not_forwards > 0) reasons.push_back(fmt::format("{} fill frames did not continue the timecode", not_forwards));
  say(err, fmt::format("prove: FAIL — {}", text::join(reasons, ", ")));
  return false;
}

result::Result<bool> prove_delay(std::string_view in, std::string_view out, double seconds, std::ostream& err) {
  auto ndi = ndi::Ndi::load();
  if (!ndi) return ndi.error();
  say(err, fmt::format("prove: receiving in '{}' and out '{}' for {:.0f} s ...", in, out, seconds));

  // Each capture thread owns its receiver and its result until it is joined.
  struct Side {
    Capture capture;
    bool abnormal = false;
  };
  // Shared by both captures, and raised only when a thread cannot be started; otherwise they end
  // by their own time limit.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::array<Side, 2> sides;
  std::vector<std::thread> threads;
  const std::array<std::string_view, 2> sources{in, out};
  const std::array<const char*, 2> names{"prove-in", "prove-out"};
  for (std::size_t k = 0; k < 2; ++k) {
    // The thread borrows the NDI runtime and its own element of `sides`, so it must be joined
    // before this function returns. The source name is copied into a string it owns.
    auto t = thread::spawn(names[k], [&ndi = *ndi, &side = sides[k], source = std::string(sources[k]), seconds, stop] {
      try {
        side.capture = capture_for(ndi, source, seconds, *stop);
      } catch (...) {
        // An exception leaving a thread function would end the whole process, so it is turned into
        // a flag that is read after the join.
        side.abnormal = true;
      }
    });
    if (!t) {
      // If the second thread cannot start, the first is told to stop early and joined before the
      // objects it borrows go away.
      stop->store(true);
      for (auto& started : threads) started.join();
      return t.error();
    }
    threads.push_back(std::move(*t));
  }
  for (auto& t : threads) t.join();
  if (sides[0].abnormal) return result::Error("input capture thread panicked");
  if (sides[1].abnormal) return result::Error("output capture thread panicked");
  return evaluate(sides[0].capture, sides[1].capture, err);
}

// Sends the pattern until `stop` is raised, a send fails or a queue is disconnected. The generator
// runs in its own thread, while the sending stays in this one.
result::Status testsend(std::string_view name, std::string_view spec_text, const std::atomic<bool>& stop,
                        std::ostream& err) {
  const auto spec = testsrc::parse(spec_text);
  if (!spec) return result::Error(fmt::format("not a test spec: {} (want test:WxH@RATE[p|i])", spec_text));
  auto ndi = ndi::Ndi::load();
  if (!ndi) return ndi.error();
  auto made = ndi->sender(name);
  if (!made) return made.error();
  const std::shared_ptr<ndi::NdiSender> sender = std::move(*made);

  auto [video_tx, video_rx] = chan::bounded<ndi::VideoFrame>(8);
  auto [audio_tx, audio_rx] = chan::bounded<ndi::AudioFrame>(64);
  // The queue, the picture being sent and the one being drawn.
  const auto buffers = std::make_shared<pool::Buffers>(12);
  testsrc::Outputs outputs;
  // The transmit ends move into these closures and on into the generator's thread, so this
  // function keeps none and can notice when they are gone.
  outputs.video = [tx = std::move(video_tx)](ndi::VideoFrame&& f) { return tx.try_send_from(f); };
  outputs.audio = [tx = std::move(audio_tx)](ndi::AudioFrame&& a) { return tx.try_send(std::move(a)); };
  outputs.buffers = buffers;
  // The count is used as nanoseconds, which holds where the steady clock ticks in nanoseconds.
  outputs.clock_ns = [] { return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()); };
  // The generator's own flag: raised when the sending ends, for whatever reason.
  std::atomic<bool> generator_stop{false};
  auto generator = start_pattern(*spec, generator_stop, std::move(outputs));
  if (!generator) return generator.error();

  say(err, fmt::format("testsend: '{}' ← {} (counter stripe + capture timecode on every frame; Ctrl-C to stop)", name,
                       spec_text));
  std::uint64_t frames = 0, blocks = 0;
  auto last_progress = Clock::now();
  result::Status outcome;
  chan::Any either(video_rx, audio_rx);
  while (!stop.load() && outcome.ok()) {
    // The limited wait lets the loop look at `stop` again even when the generator delivers
    // nothing.
    if (!either.wait_for(std::chrono::milliseconds(200))) continue;
    if (auto frame = video_rx.try_recv()) {
      outcome = sender->send_video_i420(frame->width, frame->height, frame->frame_rate_n, frame->frame_rate_d,
                                        frame->data, frame->interlaced, frame->timecode);
      // Given back before the result is checked, so a failed send returns the buffer as well. From
      // here on only the frame's other fields may be used.
      buffers->give(std::move(frame->data));
      if (!outcome.ok()) break;
      ++frames;
      const auto now = Clock::now();
      if (now - last_progress >= std::chrono::seconds(5)) {
        // The low 16 bits are shown, the width of the counters that the proof compares: sequence
        // 65540 prints as 4.
        say(err, fmt::format("testsend: {} frames, {} audio blocks, counter {}", frames, blocks, frame->seq & 0xFFFF));
        last_progress = now;
      }
    }
    if (auto block = audio_rx.try_recv()) {
      outcome = sender->send_audio(block->sample_rate, block->channels, block->samples, block->timestamp);
      if (!outcome.ok()) break;
      ++blocks;
    }
    if (video_rx.disconnected() || audio_rx.disconnected()) break;
  }
  // Also after a send error: the generator is never left running unjoined.
  generator_stop.store(true);
  // The thread holds a reference to generator_stop, a local variable, so the join has to come
  // before any return below.
  generator->join();
  if (!outcome.ok()) return outcome;
  say(err, fmt::format("testsend: stopped after {} frames", frames));
  return result::ok();
}

// The thread owns copies of the spec and the outputs but only refers to `stop`, so the caller must
// keep that flag alive until it has joined the thread.
result::Result<std::thread> start_pattern(const testsrc::Spec& spec, const std::atomic<bool>& stop,
                                          testsrc::Outputs out) {
  return thread::spawn("testsend", [spec, &stop, out = std::move(out)] { testsrc::run(spec, stop, out, nullptr); });
}

}  // namespace quorvel::prove
