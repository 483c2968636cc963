#pragma once
// Raised scheduling for the threads that carry live audio.
//
//   auto priority = kivo::platform::enable_pro_audio_priority();   // on the audio thread
//   ... the thread's loop ...
//   kivo::platform::revert_pro_audio_priority(priority);           // before it ends
//
// A thread that joins runs under the real-time FIFO policy at a modest priority, as desktop sound
// servers run their own threads, so that a busy machine does not starve the voice. Joining is
// refused (and the thread keeps its normal scheduling) when KIVO_DISABLE_AUDIO_THREAD_PRIORITY is
// set to any value, even an empty one, when the process-wide switch is off, or when neither the
// system (RLIMIT_RTPRIO or the capability) nor rtkit, asked over the system bus, allows real-time
// scheduling for this thread. Asking rtkit bounds the process's real-time CPU time (RLIMIT_RTTIME,
// 200 ms), as rtkit requires. The switch starts on; the session's runtime switches turn it off.
//
// Thread-safe; each guard belongs to the thread that joined.

#include <sched.h>

namespace kivo::platform {

// What joining changed on the calling thread, to be undone by revert_pro_audio_priority.
struct ProAudioPriority {
  bool joined = false;
  int previous_policy = SCHED_OTHER;
  sched_param previous_param{};
};

// The real-time priority a joined thread gets (SCHED_FIFO, 1 is the lowest): below the sound
// server's own I/O threads (PulseAudio runs them at 5), which must run before their clients.
inline constexpr int kProAudioRealtimePriority = 4;

ProAudioPriority enable_pro_audio_priority() noexcept;
// Gives the calling thread its earlier scheduling back when `guard` joined; clears the guard.
void revert_pro_audio_priority(ProAudioPriority& guard) noexcept;

void set_audio_thread_priority_switch(bool on) noexcept;
bool audio_thread_priority_switch() noexcept;

}  // namespace kivo::platform
