/*
 * Carries microphone audio to an output on one thread: open both devices, start capture and then
 * playback, loop over read, resample, effects and push, then close. Each failed step ends the run
 * through one lambda that logs and clears the listening flag. ListenResampler lives as long as the
 * loop, because its state joins one chunk to the next.
 */
#include "app/live/voice_session/listen_mode.h"

#include <algorithm>
#include <utility>

#include "kivo-base/log.h"
#include "kivo-audio/capture.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::app {
namespace {

std::shared_ptr<spdlog::logger> listen_log() { return base::logger("app.listen_mode"); }

// The system's default is asked for only when no name is set; the result of a search by name is
// returned as it is, error included.
std::expected<base::audio::AudioDevice, std::string> listen_device(base::audio::AudioHost& host,
                                                                       const std::optional<std::string>& name,
                                                                       bool input) {
  if (name) return audio::find_audio_device(host, *name, input);
  auto device = input ? host.default_input_device() : host.default_output_device();
  if (!device) return std::unexpected(std::string(input ? "No default input device" : "No default output device"));
  return std::move(*device);
}

}  // namespace

ListenResampler::ListenResampler(std::uint32_t from_rate, std::uint32_t to_rate)
    : resampler_(audio::kEffectsResamplerChunkFrames), from_rate_(from_rate), to_rate_(to_rate) {}

// On failure the chunk is passed on at its old rate instead of being dropped. The loop ignores the
// result, so sound continues with its pitch shifted: 480 samples captured at 48000 Hz last 10 ms,
// but about 10.9 ms at 44100.
bool ListenResampler::carry(std::span<const float> chunk, std::vector<float>& out) {
  if (auto resampled = audio::resample_block(resampler_, chunk, from_rate_, to_rate_, out); !resampled) {
    out.assign(chunk.begin(), chunk.end());
    return false;
  }
  return true;
}

void run_listen_mode(ListenModeTask task, std::stop_token stop) {
  namespace rt = audio;
  auto end = [&task](std::string_view warning, const std::string& error) {
    listen_log()->warn("{}: {}", warning, error);
    task.listening->store(false);
  };
  if (!task.host) return end("Failed to create capture", "no audio host");
  auto input = listen_device(*task.host, task.input_device, true);
  if (!input) return end("Failed to create capture", input.error());
  auto capture = rt::create_audio_ring(std::move(*input));
  if (!capture) return end("Failed to create capture", rt::capture_error_to_audio_error(capture.error()).text());
  auto output_device = listen_device(*task.host, task.output_device, false);
  if (!output_device) return end("Failed to create playback", output_device.error());
  auto output = rt::open_output_device_stream(std::move(*output_device));
  if (!output) return end("Failed to create playback", rt::AudioError::from_playback_error(output.error()).text());
  // Replaced before playback starts, so the stream runs with the shared widener settings from its
  // first block.
  output->cells.widener_enabled = task.output_cells.enabled;
  output->cells.widener_delay_tenths_ms = task.output_cells.delay_tenths_ms;
  output->cells.widener_width_percent = task.output_cells.width_percent;
  if (auto started = rt::start_capture_stream(*capture); !started) {
    return end("Failed to start capture", rt::capture_error_to_audio_error(started.error()).text());
  }
  if (auto started = rt::start_playback_stream(*output, *task.clock); !started) {
    // Capture is already running here and has to be released before leaving.
    rt::release_capture_stream(*capture);
    return end("Failed to start playback", rt::AudioError::from_playback_error(started.error()).text());
  }

  const std::uint32_t capture_rate = capture->config.sample_rate;
  const std::uint32_t playback_rate = output->config.sample_rate;
  listen_log()->info("Listen mode: Capture {}Hz -> Playback {}Hz", capture_rate, playback_rate);
  if (capture_rate != playback_rate) listen_log()->info("Sample rate mismatch - will resample each chunk");
  listen_log()->info("Listen mode started - audio passthrough active");

  // Sized once: a chunk is at most what the capture ring holds.
  const std::size_t room = std::max<std::size_t>(96000, std::size_t{4} * capture_rate);
  std::vector<float> chunk;
  chunk.reserve(room);
  std::vector<float> carried;
  // Scales the room by the rate ratio and adds slack: 48000 to 44100 Hz gives 192000 * 44100 /
  // 48000 + 4096 = 180496 samples. The lower bound of 1 keeps a zero rate from dividing by zero.
  carried.reserve(room * std::max<std::uint32_t>(playback_rate, 1) / std::max<std::uint32_t>(capture_rate, 1) + 4096);
  ListenResampler resampler(capture_rate, playback_rate);

  while (!task.stop_requested->load() && !stop.stop_requested()) {
    rt::read_capture(*capture, room, chunk);
    if (!chunk.empty()) {
      std::span<float> block(chunk);
      if (capture_rate != playback_rate) {
        (void)resampler.carry(chunk, carried);
        block = carried;
      }
      // Effects come after resampling, hence the playback rate. The chain's lock covers one block
      // and is released before the push. A short chunk may leave the resampler empty, so the block
      // is tested again.
      if (task.dsp_enabled->load() && task.dsp_chain && !block.empty()) {
        auto chain = task.dsp_chain->lock_to_run();
        chain->process_in_place(block, playback_rate);
      }
      if (!block.empty()) rt::push_playback_block(*output, block, std::nullopt, std::nullopt);
    }
    // The stop token is passed along so that request_stop can cut the pause short.
    base::sleep_until(*task.clock, task.clock->now_monotonic() + kListenPollPause, stop);
  }

  rt::release_capture_stream(*capture);
  rt::stop_playback_output(*output);
  // Cleared last: once another start is accepted, this run has already let go of both streams.
  task.listening->store(false);
  listen_log()->info("Listen mode stopped");
}

}  // namespace kivo::app
