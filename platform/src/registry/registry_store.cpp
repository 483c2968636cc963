#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/unique_fd.h"
#include "kivo-base/uuid.h"
#include "platform/paths.h"

namespace kivo::platform {
namespace {

namespace json = base::json;

// Far above any set of preference values; a larger file is treated as unreadable.
constexpr std::uint64_t kStoreCap = 1'048'576;

enum class Readable { kMissing, kValues, kUnreadable };

struct Loaded {
  Readable state = Readable::kMissing;
  RegistryValues values;
  int error_number = 0;  // for a read failure other than a missing file
};

std::optional<RegistryValues> parse_store(std::string_view bytes) {
  auto doc = json::parse(bytes, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!doc || !doc->is_object()) return std::nullopt;
  RegistryValues values;
  for (const auto& [name, entry] : doc->items()) {
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("type") || !entry.contains("value")) {
      return std::nullopt;
    }
    const auto& type = entry["type"];
    const auto& value = entry["value"];
    if (type == "sz" && value.is_string()) {
      values[name] = RegistryValue{value.get<std::string>()};
    } else if (type == "dword" && value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFF'FFFFu) {
      values[name] = RegistryValue{static_cast<std::uint32_t>(value.get<std::uint64_t>())};
    } else if (type == "qword" && value.is_number_unsigned()) {
      values[name] = RegistryValue{value.get<std::uint64_t>()};
    } else {
      return std::nullopt;
    }
  }
  return values;
}

std::string write_store(const RegistryValues& values) {
  json::TextWriter out(json::Layout::kCompact);
  out.begin_object();
  for (const auto& [name, value] : values) {
    out.key(name);
    out.begin_object();
    out.key("type");
    if (const auto* text = std::get_if<std::string>(&value.data)) {
      out.string("sz");
      out.key("value");
      out.string(*text);
    } else if (const auto* dword = std::get_if<std::uint32_t>(&value.data)) {
      out.string("dword");
      out.key("value");
      out.unsigned_integer(*dword);
    } else {
      out.string("qword");
      out.key("value");
      out.unsigned_integer(std::get<std::uint64_t>(value.data));
    }
    out.end_object();
  }
  out.end_object();
  return out.take();
}

Loaded load(const std::filesystem::path& file) {
  auto bytes = base::read_file_capped(file, kStoreCap);
  if (!bytes) {
    if (bytes.error().is_not_found()) return {};
    const auto* io = std::get_if<base::CappedReadError::Io>(&bytes.error().kind);
    if (io != nullptr) return {Readable::kUnreadable, {}, io->error.value()};
    return {Readable::kUnreadable, {}, 0};
  }
  auto values = parse_store(*bytes);
  if (!values) return {Readable::kUnreadable, {}, 0};
  return {Readable::kValues, std::move(*values), 0};
}

// "registry.unreadable-0123456789ab.json" beside "registry.json".
std::filesystem::path aside_name(const std::filesystem::path& file) {
  std::string hex;
  for (char c : base::uuid_v4()) {
    if (c != '-' && hex.size() < 12) hex.push_back(c);
  }
  return file.parent_path() / (file.stem().string() + ".unreadable-" + hex + ".json");
}

}  // namespace

std::string app_registry_key_path() {
  const char* qa = std::getenv("KIVO_ISOLATED_QA");
  return qa != nullptr && std::strcmp(qa, "1") == 0 ? "registry-qa.json" : "registry.json";
}

std::optional<std::filesystem::path> app_registry_path(const Paths& paths) {
  auto folder = paths.config_dir();
  if (!folder) return std::nullopt;
  return *folder / app_registry_key_path();
}

std::string system_error_text(int error_number) {
  char code[16];
  std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(error_number));
  return std::string(std::strerror(error_number)) + " (0x" + code + ")";
}

RegistryValues read_registry(const std::filesystem::path& file) { return load(file).values; }

std::expected<void, RegistryError> update_registry(const std::filesystem::path& file,
                                                   const std::function<void(RegistryValues&)>& change) {
  std::error_code made;
  base::create_own_folders(file.parent_path(), made);
  if (made) return std::unexpected(RegistryError{RegistryError::Step::kOpen, made.value()});

  const std::filesystem::path lock_file = file.string() + ".lock";
  base::UniqueFd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.is_open()) return std::unexpected(RegistryError{RegistryError::Step::kOpen, errno});
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(RegistryError{RegistryError::Step::kOpen, errno});
  }

  Loaded loaded = load(file);
  if (loaded.state == Readable::kUnreadable) {
    if (loaded.error_number != 0) {
      return std::unexpected(RegistryError{RegistryError::Step::kOpen, loaded.error_number});
    }
    std::error_code kept;
    std::filesystem::rename(file, aside_name(file), kept);
    if (kept) return std::unexpected(RegistryError{RegistryError::Step::kOpen, kept.value()});
  }
  change(loaded.values);
  // A store over the cap would read back as unreadable and lose every value: kSave, EFBIG.
  auto written = base::write_file_atomic(file, write_store(loaded.values), 0600, kStoreCap);
  if (!written) return std::unexpected(RegistryError{RegistryError::Step::kSave, written.error().error.value()});
  return {};
}

}  // namespace kivo::platform
