#pragma once
// Leftover temporaries of killed atomic writes (files.h) in a whole folder.
//
//   kivo::base::remove_stale_temporaries_in(sounds, ".soundboard-");   // a store's own prefix
//   kivo::base::remove_stale_temporaries_in(presets);                  // every target's ".<name>.<uuid>.tmp"
//
// Any thread; blocks on the disk.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kivo::base {

// With a prefix, removes the leftovers of writes that named their temporaries with it
// (AtomicWriteOptions::temporary_prefix + uuid + ".tmp"); without one, the leftovers
// ".<name>.<uuid>.tmp" of every target in the folder (a store of many files whose names are not
// known after a crash). Temporaries a writer still holds, in any process, stay. Returns how many it
// removed; a folder it cannot list counts as none.
std::size_t remove_stale_temporaries_in(const std::filesystem::path& folder, std::string_view temporary_prefix = {});

}  // namespace kivo::base
