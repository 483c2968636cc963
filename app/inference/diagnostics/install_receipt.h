#pragma once
// The install receipt's first-open marker: when the window first opens after an
// installation, the front end hands back the receipt id the installer stored as
// `InstallReceiptId`, and the program records it as
// `FirstOpenObservedReceiptId` in the application's registry store.
//
//   auto marked = mark_install_first_open_observed(paths, receipt_id);   //
//   true, false or a text
//
// The store file is the key: a missing file is not created. Any thread; blocks
// on the store's file and lock.

#include <expected>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kInstallReceiptIdValue = "InstallReceiptId";
inline constexpr std::string_view kFirstOpenObservedValue = "FirstOpenObservedReceiptId";

// True when `receipt_id` (as sent) is the stored receipt id and was written as
// the first-open marker; false when the stored id differs (nothing written).
// Failures:
//   "invalid install receipt identifier"          (not a UUID once trimmed, in
//   any of its four forms) "failed to open install registry state: {}"   (the
//   store is missing or cannot be opened) "install receipt is unavailable" (no
//   stored receipt id text) "failed to mark first open receipt: {}"
std::expected<bool, std::string> mark_install_first_open_observed(const platform::Paths& paths,
                                                                  std::string_view receipt_id);

}  // namespace kivo::app
