/*
 * Records that the window has opened after an installation, by writing the receipt id beside the
 * matching one in the registry store. The id is checked for form, then compared with a plain read
 * of the store, and compared once more inside the update that writes the marker. A mismatch is an
 * ordinary false, while a missing store or receipt is an error.
 */
#include "app/inference/diagnostics/install_receipt.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <variant>

#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace {

constexpr std::string_view kOpenFailure = "failed to open install registry state: ";
constexpr std::string_view kUnavailable = "install receipt is unavailable";

// A missing value and one that is not text both give none, so callers report them alike.
std::optional<std::string> stored_receipt(const platform::RegistryValues& values) {
  const auto found = values.find(std::string(kInstallReceiptIdValue));
  if (found == values.end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&found->second.data);
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace

std::expected<bool, std::string> mark_install_first_open_observed(const platform::Paths& paths,
                                                                  std::string_view receipt_id) {
  // Trimming serves this check only. The comparisons below use the id as sent, so a valid id with
  // a space added passes here and then gives false, unless the stored text has the same space.
  if (!base::is_uuid_text(base::unicode::trim_white_space(receipt_id))) {
    return std::unexpected(std::string("invalid install receipt identifier"));
  }
  const auto file = platform::app_registry_path(paths);
  std::error_code error;
  // Tested before anything is updated, so a missing store ends here with the text for ENOENT. The
  // error_code overload keeps a failing file lookup from throwing.
  if (!file || !std::filesystem::is_regular_file(*file, error)) {
    return std::unexpected(std::string(kOpenFailure) + platform::system_error_text(ENOENT));
  }
  const std::optional<std::string> stored = stored_receipt(platform::read_registry(*file));
  if (!stored) return std::unexpected(std::string(kUnavailable));
  if (*stored != receipt_id) return false;

  // Checked again under the store's lock, so the marker is written only beside
  // the receipt it names.
  enum class Outcome { kWritten, kDiffers, kUnavailable } outcome = Outcome::kWritten;
  // `outcome` starts as kWritten and the two refusing branches change it, leaving `values`
  // untouched. It means something only once the update itself has succeeded, hence the check of
  // `saved` first.
  auto saved = platform::update_registry(*file, [&](platform::RegistryValues& values) {
    const std::optional<std::string> current = stored_receipt(values);
    if (!current) {
      outcome = Outcome::kUnavailable;
    } else if (*current != receipt_id) {
      outcome = Outcome::kDiffers;
    } else {
      values[std::string(kFirstOpenObservedValue)] = platform::RegistryValue{std::string(receipt_id)};
    }
  });
  if (!saved) {
    const std::string_view what = saved.error().step == platform::RegistryError::Step::kOpen
                                      ? kOpenFailure
                                      : std::string_view("failed to mark first open receipt: ");
    return std::unexpected(std::string(what) + saved.error().system_text());
  }
  if (outcome == Outcome::kUnavailable) return std::unexpected(std::string(kUnavailable));
  // kDiffers becomes false, the same answer as the early comparison gives.
  return outcome == Outcome::kWritten;
}

}  // namespace kivo::app
