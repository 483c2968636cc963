/*
 * Provides the single mutex, created on first use, that serializes sound-file opens.
 */
#include "app/base/sound_files/sound_file_open.h"

namespace kivo::app {

std::mutex& sound_file_open_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace kivo::app
