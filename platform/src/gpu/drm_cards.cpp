#include "platform/drm_cards.h"

#include <algorithm>
#include <charconv>
#include <expected>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

extern "C" {
#include <pci/pci.h>
}

namespace kivo::platform {

namespace {

namespace fs = std::filesystem;

// sysfs attributes are small; a cap keeps a strange file from being read whole.
constexpr std::size_t kMaxAttributeBytes = 64 * 1024;

std::optional<std::string> read_attribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxAttributeBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "0x10de" as in the PCI id files.
std::optional<std::uint32_t> parse_id(std::string_view text) {
  text = trim(text);
  if (!text.starts_with("0x")) return std::nullopt;
  return parse_number<std::uint32_t>(text.substr(2), 16);
}

std::optional<std::string> uevent_value(const std::string& uevent, std::string_view key) {
  std::istringstream lines(uevent);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(trim(std::string_view(line).substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> card_index(std::string_view name) {
  if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
  const std::string_view digits = name.substr(4);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return parse_number<std::uint32_t>(digits, 10);
}

std::expected<DrmCard, std::string> read_card(const fs::path& card_dir, std::uint32_t index) {
  DrmCard card;
  card.index = index;
  const fs::path device = card_dir / "device";
  std::error_code error;
  if (!fs::is_directory(device, error)) return std::unexpected("the card has no device");
  const auto uevent = read_attribute(device / "uevent");
  if (uevent) card.driver = uevent_value(*uevent, "DRIVER");
  const fs::path subsystem = fs::read_symlink(device / "subsystem", error);
  if (!error && subsystem.filename() == "pci") {
    const auto vendor = read_attribute(device / "vendor");
    const auto product = read_attribute(device / "device");
    const auto vendor_id = vendor ? parse_id(*vendor) : std::nullopt;
    const auto device_id = product ? parse_id(*product) : std::nullopt;
    if (!vendor_id || !device_id) return std::unexpected("the PCI vendor or device id is unreadable");
    const auto slot = uevent ? uevent_value(*uevent, "PCI_SLOT_NAME") : std::nullopt;
    const auto address = slot ? parse_pci_address(*slot) : std::nullopt;
    if (!address) return std::unexpected("the PCI address is unreadable");
    card.pci = PciIdentity{*vendor_id, *device_id, *address};
  }
  if (const auto vram = read_attribute(device / "mem_info_vram_total")) {
    card.vram_bytes = parse_number<std::uint64_t>(trim(*vram), 10).value_or(0);
  }
  return card;
}

// libpci warns when its ids file is missing; the name then falls back to the numeric ids.
void ignore_pci_warning(char* /*format*/, ...) {}

}  // namespace

std::optional<PciAddress> parse_pci_address(std::string_view text) {
  // domain:bus:device.function
  const auto first = text.find(':');
  const auto second = text.find(':', first == std::string_view::npos ? first : first + 1);
  const auto dot = text.find('.', second == std::string_view::npos ? second : second + 1);
  if (first == std::string_view::npos || second == std::string_view::npos || dot == std::string_view::npos) {
    return std::nullopt;
  }
  const auto domain = parse_number<std::uint32_t>(text.substr(0, first), 16);
  const auto bus = parse_number<std::uint32_t>(text.substr(first + 1, second - first - 1), 16);
  const auto device = parse_number<std::uint32_t>(text.substr(second + 1, dot - second - 1), 16);
  const auto function = parse_number<std::uint32_t>(text.substr(dot + 1), 16);
  if (!domain || !bus || !device || !function || *bus > 0xFF || *device > 0x1F || *function > 0x7) {
    return std::nullopt;
  }
  return PciAddress{*domain, *bus, *device, *function};
}

DrmCardList read_drm_cards(const fs::path& sysfs_root) {
  DrmCardList list;
  std::vector<std::pair<std::uint32_t, fs::path>> found;
  std::error_code error;
  fs::directory_iterator entries(sysfs_root / "class" / "drm", error);
  if (error) {
    list.failure = error.message();
    return list;
  }
  for (const fs::directory_entry& entry : entries) {
    if (const auto index = card_index(entry.path().filename().string())) found.emplace_back(*index, entry.path());
  }
  std::sort(found.begin(), found.end());
  for (const auto& [index, path] : found) {
    auto card = read_card(path, index);
    if (card) {
      list.cards.push_back(std::move(*card));
    } else {
      list.skipped.push_back({index, std::move(card.error())});
    }
  }
  return list;
}

std::string pci_device_name(std::uint32_t vendor_id, std::uint32_t device_id) {
  // libpci's name list is loaded on first lookup and is not thread-safe; one access object
  // serves the process under a lock.
  static std::mutex mutex;
  static pci_access* access = [] {
    pci_access* a = pci_alloc();
    a->warning = ignore_pci_warning;
    return a;
  }();
  std::lock_guard lock(mutex);
  char buffer[512];
  const char* name = pci_lookup_name(access, buffer, sizeof buffer, PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_HWDB,
                                     static_cast<int>(vendor_id), static_cast<int>(device_id));
  return name != nullptr ? std::string(name) : std::string();
}

std::optional<std::string> kernel_module_version(const fs::path& sysfs_root, std::string_view module) {
  if (module.empty() || module.find('/') != std::string_view::npos || module == "." || module == "..") {
    return std::nullopt;
  }
  const auto text = read_attribute(sysfs_root / "module" / module / "version");
  if (!text) return std::nullopt;
  const std::string_view version = trim(*text);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

}  // namespace kivo::platform
