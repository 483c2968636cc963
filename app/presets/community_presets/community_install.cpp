/*
 * Turns a catalogue revision into an installed preset in two steps that share only the session
 * registry. Preparation fetches the resolver record, then the artifact it points to, checks and
 * rewrites the artifact, stages it on disk and asks the preset library what an import would do.
 * When that outcome can be confirmed, a session that owns the staged file goes into the
 * coordinator; otherwise the file is deleted on return. Confirmation takes the session out again,
 * imports its file and then publishes a receipt. Most preparation failures come back as a normal
 * reply with a state and reason code, while bad requests and unusable local folders are errors.
 */
#include "app/presets/community_presets/community_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_commands.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/sha256.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "kivo-dsp/graph_preset_store.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_parse.h"

#ifndef KIVO_COMMUNITY_CATALOGUE_ORIGIN
#define KIVO_COMMUNITY_CATALOGUE_ORIGIN ""
#endif
#ifndef KIVO_COMMUNITY_API_ORIGIN
#define KIVO_COMMUNITY_API_ORIGIN ""
#endif
#ifndef KIVO_COMMUNITY_WEB_ORIGIN
#define KIVO_COMMUNITY_WEB_ORIGIN ""
#endif

namespace kivo::app {
namespace fs = std::filesystem;
namespace {

using base::json::Layout;
using base::json::TextWriter;
using State = CommunityInstallState;

constexpr std::string_view kStagedSuffix = ".kivo-dsp.json";
// Goes both to the check of the resolver record and to the import preview, so the two judge
// compatibility against the same version.
constexpr std::string_view kAppVersion = "1.4.0";

// A UUID's 36 characters minus its four dashes leave 32, the length that is_staged_name and
// is_install_session_id both require. Changing this form would make new sessions impossible to
// confirm and their leftover files invisible to the sweep.
std::string simple_uuid() {
  std::string id = base::uuid_v4();
  std::erase(id, '-');
  return id;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Matches 32 hex digits followed by the suffix, 46 characters in all. The size test comes first,
// so the substr below never starts past the end or compares a shorter name.
bool is_staged_name(std::string_view name) {
  return name.size() == 32 + kStagedSuffix.size() && name.ends_with(kStagedSuffix) &&
         std::ranges::all_of(name.substr(0, 32), is_hex);
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Creates `path` (never replacing anything), writes `bytes` and syncs them to disk. A file that was
// created but could not be written or synced is deleted again. Errors: 1 creation, 2 writing.
int write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes creation fail if the name exists, even as a symbolic link, and mode 0600 leaves
  // access to the owner alone. The early return deletes nothing, because a file already there
  // belongs to someone else.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  bool ok = true;
  while (ok && !bytes.empty()) {
    // A write may take only part of the bytes, so the loop drops what was written and goes on with
    // the rest. An interrupted call is repeated; a result of zero counts as failure, which keeps
    // the loop from spinning forever.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  // Closing runs even after a failed write or sync, so the descriptor is never leaked, and its own
  // error also counts because some file systems report a lost write only here.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    remove_quietly(path);
    return 2;
  }
  return 0;
}

// Deletes the staging folder's leftover staged files; everything else stays, every error is ignored.
void sweep_staging(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    // The name and the file type must both match before anything is deleted, so a folder or a
    // foreign file in the staging directory survives the sweep.
    if (!is_staged_name(name)) continue;
    std::error_code status_error;
    if (!entry.is_regular_file(status_error)) continue;
    remove_quietly(entry.path());
  }
}

// The bare https origin of the build, or none.
std::optional<base::Url> catalogue_origin(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto url = base::parse_url(text);
  if (!url || url->scheme != "https" || !url->username.empty() || url->password || url->host.empty() ||
      url->path != "/" || url->query || url->fragment) {
    return std::nullopt;
  }
  return url;
}

// Counts this preparation as in progress while it lives (see CommunityInstallSessions::preparing).
class PreparationInProgress {
 public:
  explicit PreparationInProgress(CommunityInstallCoordinatorState& coordinator) : coordinator_(coordinator) {}
  ~PreparationInProgress() {
    // A lock that reports an error still hands over its guard, so the count goes down on every way
    // out. If it stayed above zero, no later preparation would sweep the staging folder again.
    auto locked = coordinator_.running.lock();
    auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
    --guard->preparing;
  }
  PreparationInProgress(const PreparationInProgress&) = delete;
  PreparationInProgress& operator=(const PreparationInProgress&) = delete;

 private:
  CommunityInstallCoordinatorState& coordinator_;
};

// The artifact as checked and rewritten: its bytes to stage and its document id.
struct StagedArtifact {
  std::string bytes;
  std::string document_id;
};

// Checks the downloaded bytes against the record, then rebuilds the document with reconciled
// provenance and a new content hash. The staged bytes can therefore differ from the download, and
// the record's SHA-256 describes the download, not the staged file.
std::expected<StagedArtifact, CatalogueFailure> check_artifact(const std::string& bytes, const CheckedCommunityRecord& record) {
  // Hashing comes before parsing, on the bytes exactly as received; after the rewrite below the
  // published hash could no longer be compared.
  if (base::sha256_hex(base::sha256(bytes)) != record.artifact_sha256) {
    return std::unexpected(CatalogueFailure{State::hash_mismatch, "artifact_hash_mismatch"});
  }
  const auto value = base::json::Value::parse(bytes, nullptr, false);
  bool graph = false;
  if (value.is_object()) {
    const auto member = value.find("schema_version");
    // Picks the parser: schema_version 2 or higher goes to the graph format. Version 1, an absent,
    // negative or non-integer version, and text that is not a JSON object all go to the V1 reader,
    // which accepts or refuses them.
    graph = member != value.end() && member->is_number_unsigned() && member->get<std::uint64_t>() >= 2;
  }
  const auto invalid = [](std::string_view reason) {
    return std::unexpected(CatalogueFailure{State::invalid_artifact, std::string(reason)});
  };
  // The artifact must state the same requirements as the catalogue record, compared for equality
  // and not for mere sufficiency. An artifact needing less than the record says is refused too.
  const auto compatible = [&](const dsp::DspPresetCompatibility& compatibility) {
    return compatibility.minimum_app_version == record.minimum_app_version &&
           compatibility.required_effects == record.required_effects &&
           compatibility.required_capabilities == record.required_capabilities;
  };
  if (graph) {
    auto document = dsp::parse_graph_preset_document(bytes);
    if (!document) {
      if (document.error().kind == dsp::PresetErrorKind::UnsupportedVersion) {
        return std::unexpected(CatalogueFailure{State::incompatible_version, "future_schema"});
      }
      if (document.error().kind == dsp::PresetErrorKind::UnknownEffect) {
        return std::unexpected(CatalogueFailure{State::unsupported_effect, "unsupported_effect"});
      }
      return invalid("invalid_preset_document");
    }
    if (!compatible(document->compatibility)) return invalid("artifact_compatibility_mismatch");
    auto provenance = reconcile_public_provenance(document->public_provenance, record);
    if (!provenance) return std::unexpected(provenance.error());
    document->public_provenance = std::move(*provenance);
    // The provenance has just changed, so the stored hash no longer fits the document. It is
    // cleared before encoding, and the encoder's result takes its place before the document is
    // serialized.
    document->content_hash.reset();
    auto hash = dsp::encode_preset_canonical(*document);
    if (!hash) return invalid("local_artifact_hash_failed");
    document->content_hash = std::move(*hash);
    std::string out;
    if (!dsp::preset_document_to_json(*document, out)) return invalid("local_artifact_serialization_failed");
    return StagedArtifact{std::move(out), document->document_id};
  }
  auto document = dsp::DspPresetDocumentV1::deserialize(bytes);
  if (!document) {
    // The V1 reader's error is told apart by its message text. Rewording that message in the
    // parser would turn unsupported_effect into invalid_preset_document here.
    if (document.error().message.find("unknown required effect") != std::string::npos) {
      return std::unexpected(CatalogueFailure{State::unsupported_effect, "unsupported_effect"});
    }
    return invalid("invalid_preset_document");
  }
  if (!compatible(document->compatibility)) return invalid("artifact_compatibility_mismatch");
  auto provenance = reconcile_public_provenance(document->public_provenance, record);
  if (!provenance) return std::unexpected(provenance.error());
  document->public_provenance = std::move(*provenance);
  auto hash = dsp::preset_content_hash_v1(*document);
  if (!hash) return invalid("local_artifact_hash_failed");
  document->content_hash = std::move(*hash);
  return StagedArtifact{document->serialize(Layout::kCompact), document->document_id};
}

// Echoes the id and revision as requested, since no checked record need exist yet. The other
// fields keep their defaults: no presentation, no session id, and canConfirm false.
CommunityInstallPreparation failed_reply(std::string_view catalogue_id, std::uint32_t revision,
                                         const CatalogueFailure& failure) {
  CommunityInstallPreparation reply;
  reply.catalogueId = std::string(catalogue_id);
  reply.revision = revision;
  reply.state = failure.state;
  reply.reasonCode = failure.reason_code;
  return reply;
}

// Writes the key even when there is no value, with null after it, so the reply has the same set of
// keys each time.
void optional_text(TextWriter& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

CommunityEndpoints CommunityEndpoints::from_build() {
  CommunityEndpoints endpoints;
  endpoints.catalogue_origin = KIVO_COMMUNITY_CATALOGUE_ORIGIN;
  endpoints.api_origin = KIVO_COMMUNITY_API_ORIGIN;
  endpoints.web_origin = KIVO_COMMUNITY_WEB_ORIGIN;
  return endpoints;
}

fs::path community_staging_dir(const fs::path& roaming) {
  return roaming / "dsp_presets" / "community_staging" / "v1";
}
fs::path community_receipts_dir(const fs::path& roaming) {
  return roaming / "dsp_presets" / "community_receipts" / "v1";
}

std::string CommunityInstallPreparation::to_json() const {
  TextWriter out(Layout::kCompact);
  out.begin_object();
  out.key("catalogueId");
  out.string(catalogueId);
  out.key("revision");
  out.unsigned_integer(revision);
  out.key("state");
  out.string(community_install_state_text(state));
  out.key("reasonCode");
  out.string(reasonCode);
  out.key("presentation");
  if (presentation) {
    out.begin_object();
    out.key("title");
    out.string(presentation->title);
    optional_text(out, "creatorHandle", presentation->creatorHandle);
    out.key("minimumAppVersion");
    out.string(presentation->minimumAppVersion);
    out.key("effectCount");
    out.unsigned_integer(presentation->effectCount);
    out.end_object();
  } else {
    out.null();
  }
  out.key("canConfirm");
  out.boolean(canConfirm);
  optional_text(out, "installSessionId", installSessionId);
  optional_text(out, "suggestedName", suggestedName);
  out.key("localRevision");
  if (localRevision) {
    out.unsigned_integer(*localRevision);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

std::expected<CommunityInstallPreparation, std::string> prepare_community_install(
    const CommunityEndpoints& endpoints, const platform::Paths& paths, CommunityInstallCoordinatorState& coordinator,
    std::string_view catalogue_id, std::uint32_t revision) {
  // Errors returned as unexpected reject the call itself; everything sent through fail below is an
  // ordinary reply the window can show. Keep new failures on the matching side.
  if (!parse_community_reference(catalogue_id, revision)) return std::unexpected(std::string("invalid_request"));
  const auto fail = [&](CatalogueFailure failure) { return failed_reply(catalogue_id, revision, failure); };

  const auto origin = catalogue_origin(endpoints.catalogue_origin);
  // Tested before any folder is resolved or client created, so a build without an origin answers
  // here and touches neither disk nor network.
  if (!origin) return fail({State::release_not_ready, "catalogue_origin_not_configured"});
  const base::HttpClient client(endpoints.client_options);
  base::HttpRequest settings;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.timeout = std::chrono::seconds(15);

  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(std::string("repository_unavailable"));
  const auto roaming = paths.roaming_data_dir();
  if (!roaming) return std::unexpected(std::string("staging_directory_unavailable"));
  const fs::path staging = community_staging_dir(*roaming);

  bool sweep = false;
  {
    auto locked = coordinator.running.lock();
    auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
    // The decision and the increment happen under one lock. With no sessions and preparing at 0
    // this call sweeps and raises the count to 1; a second call arriving meanwhile sees 1 and
    // leaves the folder alone, since the first may have staged a file not yet registered.
    sweep = guard->sessions.empty() && guard->preparing == 0;
    ++guard->preparing;
  }
  // Must follow the increment directly: a return between the two would leave the count too high
  // for good.
  const PreparationInProgress in_progress(coordinator);
  if (sweep) sweep_staging(staging);

  const base::Clock& clock = endpoints.clock != nullptr ? *endpoints.clock : base::real_clock();

  auto resolver_url =
      resolve_public_object_url(*origin, fmt::format("{}{}.json", kResolverPrefix, catalogue_id), kResolverPrefix);
  if (!resolver_url) return fail(resolver_url.error());
  auto resolver_body = fetch_catalogue_json(client, *resolver_url, kCatalogueFetchLimit, std::nullopt, clock, settings);
  if (!resolver_body) return fail(resolver_body.error());

  const CatalogueFailure contract{State::invalid_artifact, "invalid_resolver_contract"};
  const auto parsed = base::json::Value::parse(*resolver_body, nullptr, false);
  if (parsed.is_discarded()) return fail(contract);
  auto resolver = base::json::read_record<CommunityPublicResolverV1>(parsed);
  if (!resolver) return fail(contract);
  const auto clean = [](std::string_view text, std::size_t max) {
    if (text.empty() || text.size() > max) return false;
    if (base::unicode::trim_white_space(text) != text) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte < 0x20 || byte == 0x7F) return false;
      if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    }
    return true;
  };
  // A creator marked anonymized who still carries a handle contradicts the record, so it is
  // refused rather than shown with the name.
  if (resolver->schemaVersion != 1 || !clean(resolver->rightsPolicyVersion, 64) ||
      !clean(resolver->compatibility.cpuTier, 32) || (resolver->creator.anonymized && resolver->creator.handle)) {
    return fail(contract);
  }

  auto artifact_url = resolve_public_object_url(*origin, resolver->artifact.path, kRevisionPrefix);
  if (!artifact_url) return fail(artifact_url.error());

  // The artifact location is the address already resolved against the origin, not the raw path
  // from the record. The validation below also receives the origin's host as the only entry in its
  // host list.
  CommunityRecordCandidate candidate{
      .publicId = resolver->publicId,
      .title = resolver->title,
      .creatorHandle = resolver->creator.handle,
      .minimumAppVersion = resolver->compatibility.minimumAppVersion,
      .requiredEffects = resolver->compatibility.requiredEffects,
      .requiredCapabilities = resolver->compatibility.requiredCapabilities,
      .artifactLocation = artifact_url->serialize(),
      .exactByteSha256 = resolver->artifact.exactByteSha256,
      .sizeBytes = resolver->artifact.sizeBytes,
      .revision = resolver->revision,
      .sourcePublicId = resolver->provenance.sourcePublicId,
      .isRemix = resolver->provenance.type == CommunityProvenanceType::remix,
  };
  auto record = validate_resolver_record(catalogue_id, revision, kAppVersion, std::move(candidate), {origin->host});
  if (!record) return fail(record.error());

  auto artifact = fetch_catalogue_json(client, record->artifact_url, kCatalogueFetchLimit, record->artifact_size, clock,
                                       settings);
  if (!artifact) return fail(artifact.error());
  auto staged_bytes = check_artifact(*artifact, *record);
  if (!staged_bytes) return fail(staged_bytes.error());

  std::error_code folder_error;
  base::create_own_folders(staging, folder_error);
  if (folder_error) return fail({State::invalid_artifact, "staging_unavailable"});
  // The session id doubles as the staged file's name, which links a registered session to its file
  // and lets the sweep recognise leftovers.
  const std::string session_id = simple_uuid();
  const fs::path staged_file = staging / (session_id + std::string(kStagedSuffix));
  if (const int written = write_new_file(staged_file, staged_bytes->bytes); written != 0) {
    return fail({State::invalid_artifact, written == 1 ? "staging_unavailable" : "staging_write_failed"});
  }
  // From here the session owns the staged file: every way out that does not register it deletes it.
  auto preview = preview_preset_import(*dirs, staged_file, "dsp-" + simple_uuid(), kAppVersion);
  if (!preview) {
    remove_quietly(staged_file);
    return fail({State::invalid_artifact, "repository_preview_failed"});
  }
  // Declared before the outcome is known: if the import turns out not to be confirmable, this
  // object's destructor removes the staged file when the function returns.
  CommunityInstallSession session(session_id, staged_file, *preview, *record);

  std::optional<std::uint32_t> local_revision;
  if (const auto local = find_dsp_preset(*dirs, staged_bytes->document_id)) local_revision = local->revision;

  State state = State::invalid_artifact;
  switch (preview->action) {
    case PresetImportAction::create:
      state = State::ready_create;
      break;
    case PresetImportAction::add_revision:
      state = State::ready_update;
      break;
    case PresetImportAction::already_exists:
      state = State::already_installed;
      break;
    case PresetImportAction::import_as_copy:
      // Tells an older catalogue revision from a true conflict. With local revision 5 and
      // previewed revision 3 the state is local_newer, which cannot be confirmed; with 3 and 3, or
      // no local copy, it is content_conflict, which can.
      state = local_revision && *local_revision > preview->revision ? State::local_newer : State::content_conflict;
      break;
    case PresetImportAction::restore_required:
      state = State::restore_required;
      break;
  }
  // A taken name turns a plain create or update into a conflict. It stays confirmable, and the
  // reply suggests a unique copy name instead of the preset's own.
  if (preview->nameConflict &&
      (state == State::ready_create || state == State::ready_update || state == State::content_conflict)) {
    state = State::content_conflict;
  }
  const bool confirmable = state == State::ready_create || state == State::ready_update || state == State::content_conflict;

  CommunityInstallPreparation reply;
  reply.catalogueId = record->public_id;
  reply.revision = record->revision;
  reply.state = state;
  reply.reasonCode = "repository_preview_complete";
  reply.presentation = CommunityInstallPresentation{.title = record->title,
                                                    .creatorHandle = record->creator_handle,
                                                    .minimumAppVersion = record->minimum_app_version,
                                                    .effectCount = preview->effectCount};
  reply.canConfirm = confirmable;
  reply.suggestedName = state == State::content_conflict || preview->nameConflict
                            ? unique_copy_name(*dirs, preview->name)
                            : preview->name;
  reply.localRevision = local_revision;
  if (confirmable) {
    reply.installSessionId = session_id;
    // Registering moves the session, and with it the duty to delete the file, into the
    // coordinator. The id in the reply is what the confirmation must send back.
    register_community_install_session(coordinator, std::move(session));
  }
  return reply;
}

std::string CommunityInstallReceipt::to_json(bool pretty) const {
  TextWriter out(pretty ? Layout::kPretty : Layout::kCompact);
  out.begin_object();
  out.key("schemaVersion");
  out.unsigned_integer(schemaVersion);
  out.key("catalogueId");
  out.string(catalogueId);
  out.key("communityRevision");
  out.unsigned_integer(communityRevision);
  out.key("artifactSha256");
  out.string(artifactSha256);
  out.key("documentId");
  out.string(documentId);
  out.key("documentRevision");
  out.unsigned_integer(documentRevision);
  out.key("installedAtUnix");
  out.signed_integer(installedAtUnix);
  out.end_object();
  return out.take();
}

std::string CommunityInstallConfirmation::to_json() const {
  // Doubled braces print as single ones. The entry and the receipt are inserted as finished JSON,
  // so neither may be quoted or escaped again.
  return fmt::format(R"({{"state":"installed","installed":{},"receipt":{},"receiptPersisted":{}}})", installed.to_json(),
                     receipt.to_json(false), receiptPersisted ? "true" : "false");
}

std::expected<CommunityInstallConfirmation, std::string> write_community_install_receipt(
    const DspPresetDirs& dirs, const fs::path& receipts_dir, const CommunityInstallSession& session,
    std::string_view proposed_name, const base::Clock& clock) {
  std::error_code error;
  base::create_own_folders(receipts_dir, error);
  if (error) return std::unexpected(std::string("receipt_directory_unavailable"));
  // A trial write before the import finds a full or read-only folder while failing still leaves
  // the preset store unchanged.
  const fs::path probe = receipts_dir / fmt::format(".receipt-probe-{}.tmp", simple_uuid());
  if (write_new_file(probe, "receipt-probe") != 0) return std::unexpected(std::string("receipt_write_failed"));
  remove_quietly(probe);

  auto entry = commit_preset_import(dirs, session.staged_file(), session.preview().proposedId, proposed_name,
                                    session.preview().sourceHash);
  if (!entry) return std::unexpected(std::string("confirmed_import_failed"));

  const CheckedCommunityRecord& record = session.record();
  CommunityInstallConfirmation result;
  result.installed = *entry;
  // Document id and revision come from the entry the store returned, as the import may have used
  // the proposed id rather than the artifact's own.
  result.receipt = CommunityInstallReceipt{
      .catalogueId = record.public_id,
      .communityRevision = record.revision,
      .artifactSha256 = record.artifact_sha256,
      .documentId = entry->id,
      .documentRevision = entry->revision,
      .installedAtUnix =
          std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch()).count(),
  };

  // From here nothing fails the confirmation: a receipt that cannot be published is only reported.
  base::create_own_folders(receipts_dir, error);
  if (error) return result;
  const fs::path temporary = receipts_dir / fmt::format(".receipt-{}.tmp", simple_uuid());
  if (write_new_file(temporary, result.receipt.to_json(true)) != 0) return result;
  const fs::path target = receipts_dir / fmt::format("{}--r{}.json", record.public_id, record.revision);
  // Looks at the link itself, so even a dangling symbolic link counts as present. For
  // "bright-voice" revision 3 the name is "bright-voice--r3.json"; if it exists, the preset is
  // installed but receiptPersisted stays false.
  if (std::error_code status_error; fs::exists(fs::symlink_status(target, status_error))) {
    remove_quietly(temporary);
    return result;
  }
  // A rename that refuses to replace: two confirmations of one revision never replace each other's receipt.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    result.receiptPersisted = true;
  } else {
    // Reached when the target appeared after the check above, or when the file system does not
    // support the flag.
    remove_quietly(temporary);
  }
  return result;
}

std::expected<CommunityInstallConfirmation, std::string> confirm_community_install(
    const platform::Paths& paths, CommunityInstallCoordinatorState& coordinator, std::string_view session_id,
    std::string_view proposed_name, const base::Clock& clock) {
  if (!is_install_session_id(session_id)) return std::unexpected(std::string("invalid_install_session"));
  // The limit is 80 bytes, so names with multi-byte characters reach it sooner. This check
  // precedes taking the session, and a bad name can be corrected and sent again.
  if (proposed_name.empty() || proposed_name.size() > 80 || base::unicode::trim_white_space(proposed_name) != proposed_name) {
    return std::unexpected(std::string("invalid_proposed_name"));
  }
  // From here the session is used up, whatever follows. It lives until this function returns,
  // which keeps the staged file in place during the import and deletes it afterwards; a second
  // call with the same id gets install_session_expired.
  auto session = take_community_install_session(coordinator, session_id);
  if (!session) return std::unexpected(std::string("install_session_expired"));
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(std::string("repository_unavailable"));
  const auto roaming = paths.roaming_data_dir();
  if (!roaming) return std::unexpected(std::string("receipt_directory_unavailable"));
  return write_community_install_receipt(*dirs, community_receipts_dir(*roaming), *session, proposed_name, clock);
}

}  // namespace kivo::app
