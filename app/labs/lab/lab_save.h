#pragma once
// Saving the effect lab's draft as a stored first-generation preset: the next
// revision of the user preset it was opened from, or a new preset. The lab then
// continues with a clean draft of exactly what was stored; the running voice
// and a running preview are not touched.
//
//   auto entry = save_lab_voice(lab, clock, paths, "Night Voice", "🌙", false);
//   if (!entry) return fail(entry.error());   // "Enable at least one effect
//   before saving this voice."
//
// The lab lock is held while the document is built and again while the clean
// draft is put in place, never across the store, the library lookup or the
// settings snapshot. Command threads.

#include <expected>
#include <string>
#include <string_view>

#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/presets/preset_library/preset_store.h"
#include "kivo-base/clock.h"
#include "platform/paths.h"

namespace kivo::app {

// The first four characters of `icon` that are not control characters.
std::string clean_lab_icon(std::string_view icon);

std::expected<DspPresetFileEntry, std::string> save_lab_voice(LabWorkspace& lab, const base::Clock& clock,
                                                              const platform::Paths& paths, std::string_view name,
                                                              std::string_view icon, bool save_as_new);

}  // namespace kivo::app
