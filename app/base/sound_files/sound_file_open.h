#pragma once
// Opening a sound file through libsndfile from any thread. libsndfile keeps the reason of a failed
// open in storage of its own that every failed open writes and sf_strerror(nullptr) reads, with no
// lock: two opens that fail on two threads at once (two routes of one undecodable sound, a Studio
// import beside a soundboard play) would write it together and read each other's reason. Every
// open of the program goes through open_sound_file, which holds one process-wide lock over the
// open and the reading of its reason; an open reads no more than a file's header, so the lock is
// held briefly. Never called from a device callback.
//
//   auto opened = open_sound_file([&] { return sf_open(path.c_str(), SFM_READ, &info); });
//   if (opened.file == nullptr) return fail("Failed to read WAV: " + opened.failure);

#include <mutex>
#include <string>

#include <sndfile.h>

namespace kivo::app {

struct SoundFileOpen {
  SNDFILE* file = nullptr;  // owned by the caller, closed with sf_close
  std::string failure;      // libsndfile's reason when `file` is null
};

std::mutex& sound_file_open_lock();

// Runs `open` (a call of sf_open, sf_open_fd or sf_open_virtual) under the lock.
template <class Open>
SoundFileOpen open_sound_file(Open&& open) {
  std::lock_guard lock(sound_file_open_lock());
  SoundFileOpen opened;
  opened.file = open();
  if (opened.file == nullptr) opened.failure = sf_strerror(nullptr);
  return opened;
}

}  // namespace kivo::app
