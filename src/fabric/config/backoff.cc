/*
 * Turns retry settings into a sequence of delays, and converts those settings to and from their
 * JSON and diagnostic forms. BackoffSequence holds a count of the delays handed out and, for the
 * exponential kind, a running power of the base; next checks the count first and then works out
 * one delay. Multiplication saturates, so a long run stays at max_delay instead of wrapping round
 * to short waits. next changes these members without a lock, so calls on one object must not
 * overlap.
 */
#include "fabric/config/backoff.h"

#include <random>

namespace parlanx::fabric::config {

namespace exponential {
const json::RecordSpec<Config>& json_spec(json::Tag<Config>) {
  // Every key is defaulted, so an object with nothing but its type gives the member initialisers:
  // base 100, factor 1, a cap of 1 s, unbounded attempts and no jitter.
  static const auto spec = json::RecordSpec<Config>("struct Config")
                               .defaulted("base", &Config::base)
                               .defaulted("factor", &Config::factor)
                               .defaulted("max_delay", &Config::max_delay, read_duration_string)
                               .defaulted("max_attempts", &Config::max_attempts,
                                          json::integer_as<std::uint64_t>("usize"))
                               .defaulted("jitter", &Config::jitter);
  return spec;
}
// BackoffConfig is an alias of a std::variant, so argument-dependent lookup searches the
// namespaces of its alternatives, not the one declaring the alias; that is why this overload sits
// in exponential. The tag names must match the "type" values to_value writes, or written settings
// would not read back.
const json::TaggedSpec<BackoffConfig>& json_spec(json::Tag<BackoffConfig>) {
  static const auto spec = json::TaggedSpec<BackoffConfig>("BackoffConfig")
                               .variant<Config>("exponential")
                               .variant<fixed_interval::Config>("fixed_interval");
  return spec;
}
}  // namespace exponential

namespace fixed_interval {
const json::RecordSpec<Config>& json_spec(json::Tag<Config>) {
  static const auto spec = json::RecordSpec<Config>("struct Config")
                               .defaulted("interval", &Config::interval, read_duration_string)
                               .defaulted("max_attempts", &Config::max_attempts,
                                          json::integer_as<std::uint64_t>("usize"));
  return spec;
}
}  // namespace fixed_interval

namespace {
json::Value u64(std::uint64_t v) {
  return json::Value(json::Number::from_unsigned(v));
}

// Gives the largest 64-bit value when the product does not fit: 2^63 times 2 gives 2^64 - 1, where
// plain unsigned multiplication would give 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return kUnboundedAttempts;
  return r;
}

double thread_random() {
  // Each thread seeds its own generator on its first call, so drawing numbers needs no lock.
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Shortens a delay to a fraction of itself in whole nanoseconds: 200 ms with 0.25 gives 50 ms.
Duration scale(Duration d, double fraction) {
  // The negated comparison also catches NaN, which compares false with everything. A fraction
  // outside [0, 1) counts as 0 and gives a zero delay.
  if (!(fraction >= 0.0) || fraction >= 1.0) fraction = 0.0;
  auto nanos = static_cast<unsigned __int128>(static_cast<long double>(d.total_nanos()) * fraction);
  // Rounding can bring the product up to the full length; one nanosecond less keeps the result
  // strictly below a non-zero delay.
  if (nanos >= d.total_nanos() && d.total_nanos() > 0) nanos = d.total_nanos() - 1;
  return Duration{static_cast<std::uint64_t>(nanos / 1'000'000'000u),
                  static_cast<std::uint32_t>(nanos % 1'000'000'000u)};
}
}  // namespace

json::Value to_value(const BackoffConfig& b) {
  if (const auto* e = std::get_if<exponential::Config>(&b)) {
    return json::Value(json::Value::Object{
        {"type", json::Value("exponential")},
        {"base", u64(e->base)},
        {"factor", u64(e->factor)},
        {"max_delay", duration_string_value(e->max_delay)},
        {"max_attempts", u64(e->max_attempts)},
        {"jitter", json::Value(e->jitter)},
    });
  }
  const auto& f = std::get<fixed_interval::Config>(b);
  return json::Value(json::Value::Object{
      {"type", json::Value("fixed_interval")},
      {"interval", duration_string_value(f.interval)},
      {"max_attempts", u64(f.max_attempts)},
  });
}

std::string debug_text(const BackoffConfig& b) {
  if (const auto* e = std::get_if<exponential::Config>(&b)) {
    return debug::wrap("Exponential",
                       debug::record("Config", {{"base", std::to_string(e->base)},
                                                {"factor", std::to_string(e->factor)},
                                                {"max_delay", format_duration_string(e->max_delay)},
                                                {"max_attempts", std::to_string(e->max_attempts)},
                                                {"jitter", debug::flag(e->jitter)}}));
  }
  const auto& f = std::get<fixed_interval::Config>(b);
  return debug::wrap("FixedInterval",
                     debug::record("Config", {{"interval", format_duration_string(f.interval)},
                                              {"max_attempts", std::to_string(f.max_attempts)}}));
}

BackoffSequence::BackoffSequence(BackoffConfig config, std::function<double()> random)
    : config_(std::move(config)), random_(random ? std::move(random) : thread_random) {
  // Starting at base makes the first delay factor times base. The variant is read from config_
  // because the parameter has already been moved from.
  if (const auto* e = std::get_if<exponential::Config>(&config_)) running_ = e->base;
}

// With base 10, factor 2 and a max_delay of 1 s and no jitter, the calls give 20 ms, 200 ms and
// then 1 s each time, as the third candidate of 2000 ms is over the cap.
std::optional<Duration> BackoffSequence::next() {
  if (const auto* e = std::get_if<exponential::Config>(&config_)) {
    if (yielded_ >= e->max_attempts) return std::nullopt;
    ++yielded_;
    std::uint64_t candidate_ms = saturating_mul(running_, e->factor);
    Duration delay = Duration::millis(candidate_ms);
    if (delay > e->max_delay) {
      delay = e->max_delay;
    } else {
      // The power grows only while the cap is not exceeded. After that it stands still, and later
      // calls reach the same capped delay.
      running_ = saturating_mul(running_, e->base);
    }
    // Applied last and to the returned value alone, so running_ keeps exact powers and a jittered
    // delay never exceeds max_delay.
    if (e->jitter) delay = scale(delay, random_());
    return delay;
  }
  const auto& f = std::get<fixed_interval::Config>(config_);
  if (yielded_ >= f.max_attempts) return std::nullopt;
  ++yielded_;
  return f.interval;
}

}  // namespace parlanx::fabric::config
