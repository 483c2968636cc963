#pragma once
// Converting a studio input file in one call: checks, the WAV read and cropped, the AI voice of the
// loaded model on a freshly prepared worker, an effect preset run offline, the length check and the
// published WAV or MP3, with "studio_progress" events on the way.
//
//   auto result = convert_studio_file(studio, live, paths, events, request);   // blocks for minutes
//   if (result) reply(studio_conversion_result_json(*result));
//
// One conversion at a time (StudioState::conversion_active, set under the voice switch slot
// and cleared on every way out). Runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "platform/paths.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LiveVoice;
struct StudioState;

struct StudioConversionRequest {
  std::string input_path{};
  bool use_rvc = false;
  bool use_dsp = false;
  std::optional<std::string> dsp_preset_id{};
  std::int32_t pitch_shift = 0;
  std::optional<float> trim_start_secs{};
  std::optional<float> trim_end_secs{};
  std::string output_format{};
};

struct StudioConversionResult {
  std::string output_path{};
  float duration_secs = 0.0f;
  std::uint32_t sample_rate = 0;
  std::string format{};
};

inline constexpr float kStudioMaxInputSecs = 300.0f;

using StudioEventSink = std::function<void(std::string event, base::json::Value payload)>;

std::expected<StudioConversionResult, std::string> convert_studio_file(StudioState& studio, LiveVoice& live,
                                                                       const platform::Paths& paths,
                                                                       const StudioEventSink& events,
                                                                       const StudioConversionRequest& request);
std::string studio_conversion_result_json(const StudioConversionResult& result);

// Binds studio_convert_file: a task whose body runs on the blocking pool, since a conversion blocks
// for minutes and the dispatching thread is the window's event loop.
void register_studio_conversion_commands(commands::CommandRegistry& registry);

// The crop as sample indices [first, end) of `count` samples at `rate`, or the crop refusal.
struct StudioCrop {
  std::size_t first = 0;
  std::size_t end = 0;
};
std::expected<StudioCrop, std::string> studio_crop(std::size_t count, std::uint32_t rate, std::optional<float> start,
                                                   std::optional<float> end);

// The output duration, or "Studio conversion produced no playable audio." / "Studio conversion
// returned an invalid duration ({}s for {}s input).".
std::expected<float, std::string> check_studio_output_duration(std::size_t count, std::uint32_t rate,
                                                               float expected_secs);

}  // namespace kivo::app

namespace kivo::base::json {
template <>
struct RecordTraits<kivo::app::StudioConversionRequest> {
  using R = kivo::app::StudioConversionRequest;
  static constexpr std::string_view kName = "StudioConversionRequest";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, true};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("inputPath", &R::input_path),
                                     field("useRvc", &R::use_rvc),
                                     field("useDsp", &R::use_dsp),
                                     field("dspPresetId", &R::dsp_preset_id, std::optional<std::string>()),
                                     field("pitchShift", &R::pitch_shift),
                                     field("trimStartSecs", &R::trim_start_secs, std::optional<float>()),
                                     field("trimEndSecs", &R::trim_end_secs, std::optional<float>()),
                                     field("outputFormat", &R::output_format)};
    return table;
  }
};
}  // namespace kivo::base::json
