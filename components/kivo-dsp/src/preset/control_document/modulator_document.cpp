/*
 * Reads and writes modulators, each a JSON object whose `type` tag stands beside the members of
 * one variant. Reading turns the tag into an index and hands the other members to that variant's
 * field table; writing turns the variant's index back into the tag and writes the members in a
 * fixed order. The tags, the type names, the switch in deserialize and the alternatives of the
 * variant therefore have to keep the same order. Modulation targets are written by one template,
 * used both inside a modulator and on their own.
 */
#include <array>
#include <string_view>
#include <utility>

#include "kivo-base/json_record.h"
#include "kivo-base/json_tree_writer.h"
#include "params/record_writer.h"
#include "preset/control_document/control_records.h"
#include "kivo-dsp/control_section.h"

namespace kivo::dsp::control {
namespace {

namespace json = base::json;
using document::RecordOutput;
using json::FieldTable;
using json::Value;

// Position is meaning here: "step" at index 3 has to match both case 3 in deserialize and the
// fourth alternative of the variant. A tag inserted in the middle shifts every later one.
constexpr std::array<std::string_view, 5> kTags{"lfo", "envelope", "sample_hold", "step", "analysis"};
// Runs parallel to kTags and supplies the record name for the reader, so tag 2 is read as
// SampleHold.
constexpr std::array<std::string_view, 5> kVariantTypes{"Lfo", "Envelope", "SampleHold", "Step", "Analysis"};
constexpr json::TaggedUnion kModulator{"Modulator", "type", kTags};

// Only id and targets come without a fallback. An object with just the tag and those two reads as
// a bipolar sine with a rate of 1, a phase of 0 and no beats.
const FieldTable<Modulator::Lfo>& lfo_fields() {
  using R = Modulator::Lfo;
  static const FieldTable<R> table{json::field("id", &R::id),
                                   json::field("shape", &R::shape, LfoShape::Sine),
                                   json::field("rate_hz", &R::rate_hz, 1.0),
                                   json::field("beats", &R::beats, std::optional<double>()),
                                   json::field("phase", &R::phase, 0.0),
                                   json::field("polarity", &R::polarity, ModPolarity::Bipolar),
                                   json::field("targets", &R::targets)};
  return table;
}

// The fallbacks satisfy check_envelope, since -50 lies below -10. A document that sets only
// floor_db, to -5, gets past this table, but that check refuses it because -5 is not below the
// ceiling of -10.
const FieldTable<Modulator::Envelope>& envelope_fields() {
  using R = Modulator::Envelope;
  static const FieldTable<R> table{json::field("id", &R::id),
                                   json::field("attack_ms", &R::attack_ms, 10.0),
                                   json::field("release_ms", &R::release_ms, 150.0),
                                   json::field("floor_db", &R::floor_db, -50.0),
                                   json::field("ceiling_db", &R::ceiling_db, -10.0),
                                   json::field("targets", &R::targets)};
  return table;
}

// A missing seed becomes 1 and not a varying number, so modulators that leave it out all hold the
// same seed.
const FieldTable<Modulator::SampleHold>& sample_hold_fields() {
  using R = Modulator::SampleHold;
  static const FieldTable<R> table{json::field("id", &R::id),
                                   json::field("rate_hz", &R::rate_hz, 1.0),
                                   json::field("beats", &R::beats, std::optional<double>()),
                                   json::field("trigger", &R::trigger, ModTrigger::Clock),
                                   json::field("smooth_ms", &R::smooth_ms, 0.0),
                                   json::field("seed", &R::seed, std::uint32_t{1}),
                                   json::field("targets", &R::targets)};
  return table;
}

// `steps` has no fallback, as no pattern is implied. The table sets no limit on its length or
// values; check_step does that during validation.
const FieldTable<Modulator::Step>& step_fields() {
  using R = Modulator::Step;
  static const FieldTable<R> table{json::field("id", &R::id),
                                   json::field("steps", &R::steps),
                                   json::field("rate_hz", &R::rate_hz, 1.0),
                                   json::field("beats", &R::beats, std::optional<double>()),
                                   json::field("trigger", &R::trigger, ModTrigger::Clock),
                                   json::field("glide_ms", &R::glide_ms, 0.0),
                                   json::field("targets", &R::targets)};
  return table;
}

// `signal` has no fallback, unlike the enumerations of the other variants, so the table supplies
// no signal by itself.
const FieldTable<Modulator::Analysis>& analysis_fields() {
  using R = Modulator::Analysis;
  static const FieldTable<R> table{json::field("id", &R::id), json::field("signal", &R::signal),
                                   json::field("attack_ms", &R::attack_ms, 20.0),
                                   json::field("release_ms", &R::release_ms, 200.0),
                                   json::field("targets", &R::targets)};
  return table;
}

// R decides which alternative the result holds, while tag only picks the name given to the reader.
// The caller has to pass a tag and a table that belong together; for tag 1 that is the Envelope
// table.
template <class R>
std::expected<Modulator, std::string> read_variant(const Value& members, std::size_t tag, const FieldTable<R>& fields) {
  auto record = json::read_record_with<R>(members, json::variant_record_name("Modulator", kVariantTypes[tag]),
                                          fields, json::kControlRecordOptions);
  if (!record) return std::unexpected(std::move(record.error()));
  return Modulator{std::move(*record)};
}

// The value becomes the array index as it is, so it has to be a declared enumerator and kNames has
// to follow the enumerator order.
template <class E>
std::string_view name_of(E value) {
  return json::EnumTraits<E>::kNames[static_cast<std::size_t>(value)];
}

// Writes depth, min and max whatever their values; of a target's members only the branch can be
// left out.
template <RecordOutput Out>
void write_target(Out& out, const ModTarget& target) {
  out.begin_object();
  write_target_place(out, target.node, target.branch, target.param);
  out.key("depth");
  document::write_f64(out, target.depth);
  out.key("min");
  document::write_f64(out, target.min);
  out.key("max");
  document::write_f64(out, target.max);
  out.end_object();
}

template <RecordOutput Out>
void write_f64_member(Out& out, std::string_view key, double value) {
  out.key(key);
  document::write_f64(out, value);
}

// Absent beats leave no key, which reads back as an empty optional through the fallback in the
// field tables.
template <RecordOutput Out>
void write_beats(Out& out, const std::optional<double>& beats) {
  if (beats) write_f64_member(out, "beats", *beats);
}

template <RecordOutput Out>
void write_modulator(Out& out, const Modulator& modulator) {
  // Each variant starts with type and id and ends with targets; the chain between adds its own
  // members. Values equal to the reader's fallbacks are written too, so an lfo read from just its
  // id and targets comes out with shape, rate_hz, phase and polarity spelled out.
  out.begin_object();
  out.key("type");
  // The tag comes from the active alternative's position: a SampleHold has index 2 and is written
  // as "sample_hold".
  out.string(kTags[modulator.modulator.index()]);
  out.key("id");
  out.string(modulator.id());
  if (const auto* lfo = std::get_if<Modulator::Lfo>(&modulator.modulator)) {
    out.key("shape");
    out.string(name_of(lfo->shape));
    write_f64_member(out, "rate_hz", lfo->rate_hz);
    write_beats(out, lfo->beats);
    write_f64_member(out, "phase", lfo->phase);
    out.key("polarity");
    out.string(name_of(lfo->polarity));
  } else if (const auto* envelope = std::get_if<Modulator::Envelope>(&modulator.modulator)) {
    write_f64_member(out, "attack_ms", envelope->attack_ms);
    write_f64_member(out, "release_ms", envelope->release_ms);
    write_f64_member(out, "floor_db", envelope->floor_db);
    write_f64_member(out, "ceiling_db", envelope->ceiling_db);
  } else if (const auto* hold = std::get_if<Modulator::SampleHold>(&modulator.modulator)) {
    write_f64_member(out, "rate_hz", hold->rate_hz);
    write_beats(out, hold->beats);
    out.key("trigger");
    out.string(name_of(hold->trigger));
    write_f64_member(out, "smooth_ms", hold->smooth_ms);
    out.key("seed");
    // The seed goes out as an unsigned integer, not through write_f64 like the other numbers here.
    out.unsigned_integer(hold->seed);
  } else if (const auto* step = std::get_if<Modulator::Step>(&modulator.modulator)) {
    out.key("steps");
    out.begin_array();
    for (const double value : step->steps) document::write_f64(out, value);
    out.end_array();
    write_f64_member(out, "rate_hz", step->rate_hz);
    write_beats(out, step->beats);
    out.key("trigger");
    out.string(name_of(step->trigger));
    write_f64_member(out, "glide_ms", step->glide_ms);
  } else {
    // Relies on Analysis being the only alternative left. A sixth one without a branch above would
    // reach this std::get, which throws when another alternative is active.
    const auto& analysis = std::get<Modulator::Analysis>(modulator.modulator);
    out.key("signal");
    out.string(name_of(analysis.signal));
    write_f64_member(out, "attack_ms", analysis.attack_ms);
    write_f64_member(out, "release_ms", analysis.release_ms);
  }
  out.key("targets");
  out.begin_array();
  for (const ModTarget& target : modulator.targets()) write_target(out, target);
  out.end_array();
  out.end_object();
}

}  // namespace

std::expected<ModTarget, std::string> ModTarget::deserialize(const Value& value) {
  return json::read_record<ModTarget>(value);
}

Value ModTarget::to_value() const {
  json::TreeWriter tree;
  write_target(tree, *this);
  return tree.take();
}

void ModTarget::serialize(json::TextWriter& out) const { write_target(out, *this); }

const std::string& Modulator::id() const noexcept {
  // The explicit return type matters: without it the lambda would return a copy, and this method
  // would hand out a reference to a temporary. The reference points into the active alternative,
  // so it ends when modulator is given another one. Each alternative has to have an `id` for this
  // to compile.
  return std::visit([](const auto& variant) -> const std::string& { return variant.id; }, modulator);
}

const std::vector<ModTarget>& Modulator::targets() const noexcept {
  // Needs the explicit reference type for the same reason as id(), and spares write_modulator a
  // copy of the list.
  return std::visit([](const auto& variant) -> const std::vector<ModTarget>& { return variant.targets; }, modulator);
}

std::expected<Modulator, std::string> Modulator::deserialize(const Value& value) {
  auto content = json::read_tagged(value, kModulator);
  // A failure to read the tag ends here with the reader's own message, before any field table is
  // used.
  if (!content) return std::unexpected(std::move(content.error()));
  switch (content->variant) {
    case 0: return read_variant(content->members, 0, lfo_fields());
    case 1: return read_variant(content->members, 1, envelope_fields());
    case 2: return read_variant(content->members, 2, sample_hold_fields());
    case 3: return read_variant(content->members, 3, step_fields());
    // Stands for index 4, the last of the five tags, and gives each path through the switch a
    // return. A sixth tag needs a case of its own, or it would be read as Analysis.
    default: return read_variant(content->members, 4, analysis_fields());
  }
}

Value Modulator::to_value() const {
  json::TreeWriter tree;
  write_modulator(tree, *this);
  return tree.take();
}

void Modulator::serialize(json::TextWriter& out) const { write_modulator(out, *this); }

}  // namespace kivo::dsp::control
