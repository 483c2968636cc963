#pragma once
// The kinds of record the families share with their threads: shared cells (`Cell<T>`: a
// reference-counted atomic the audio thread and workers keep their own reference to), shared locks
// (`SharedLock<T>`: a reference-counted poisonable mutex over a record) and locks held in place
// (`Lock<T>`). Everything the audio thread reads per block is a live parameter
// (app_state/live_parameters.h) or a shared cell, so it never waits for a command's lock. Each lock
// guards only its own member; no code holds two of a family's locks at once.

#include <memory>

#include "kivo-base/poison_mutex.h"
#include "kivo-audio/playback.h"

namespace kivo::app {

template <class T>
using Cell = audio::Cell<T>;
template <class T>
using Lock = base::PoisonMutex<T>;
template <class T>
using SharedLock = std::shared_ptr<base::PoisonMutex<T>>;

// Takes a lock, recovering a poisoned one: the commands read and replace whole records.
using base::hold;

}  // namespace kivo::app
