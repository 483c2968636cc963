#pragma once
// LabPreviewWatch: what the live voice asks of a lab preview, which runs in its live effect slot.
// The labs, above the live voice, keep the preview and implement this; the application builder
// hands their workspace to the live voice (LiveVoice's constructor). The live voice refuses a voice
// change while a preview runs, hears the preview's stereo output settings meanwhile and forgets the
// preview when a voice it publishes replaces the preview's chain.
//
// Threads: command threads. Each call takes the preview's own lock alone, only while it reads or
// clears the record; none is made with another lock of the live voice held but the live slot's.

#include <optional>

#include "app/live/live_voice/stereo_settings.h"

namespace kivo::app {

class LabPreviewWatch {
 public:
  virtual ~LabPreviewWatch() = default;

  // Whether a lab preview runs.
  virtual bool is_preview_running() = 0;
  // The stereo output settings the running preview asks for; none while none runs.
  virtual std::optional<StereoSettings> preview_stereo_settings() = 0;
  // Forgets a running preview without bringing back the voice it replaced.
  virtual void forget_preview() = 0;
};

}  // namespace kivo::app
