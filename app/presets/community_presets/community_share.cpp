/*
 * Uploads a finished preset as a private Community draft and turns the outcome into reply JSON or
 * one user-facing message. share_preset_to_community does the local work first: the token check,
 * loading the document, the song check for graph presets and serialising. It then checks the API
 * origin, sends a single POST and reads the body through read_draft_response. Service error codes
 * go through community_share_error_message, so wording lives there and in the constants below. No
 * state is kept between calls.
 */
#include "app/presets/community_presets/community_share.h"

#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/preset_store.h"
#include "kivo-base/base64.h"
#include "kivo-base/http_client.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/unicode.h"
#include "kivo-base/url.h"
#include "kivo-base/uuid.h"

namespace kivo::app {
namespace {

// The bracketed code is part of the message text. This text and the next share one code and differ
// in their sentence: the first is for a missing token, the second for one the service turned down.
constexpr std::string_view kSignInRequired = "[COMMUNITY_SIGN_IN_REQUIRED] Sign in to Kivo before sharing a voice effect.";
constexpr std::string_view kSignInAgain = "[COMMUNITY_SIGN_IN_REQUIRED] Sign in to Kivo again, then share this voice effect.";
constexpr std::string_view kUnreachable =
    "[COMMUNITY_SHARING_UNAVAILABLE] Kivo couldn't reach Community. Check your connection and try again.";
constexpr std::string_view kDisabled =
    "[COMMUNITY_SHARING_UNAVAILABLE] Community sharing is not available right now. Your saved voice effect is unchanged.";
constexpr std::string_view kTooLarge = "[COMMUNITY_ARTIFACT_TOO_LARGE] This voice effect is too large to share with Community.";
// Bytes of serialised graph JSON, measured before base64 makes it about a third longer. Version 1
// documents are not held to it here.
constexpr std::size_t kMaxGraphArtifact = 32'768;

// Copies the text into an owned string, so one helper serves functions with different success
// types.
std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Both fields may be none: the body {} is a readable reply that carries neither a revision nor an
// error.
struct DraftResponse {
  std::optional<std::string> revision_id;  // none: no revision (absent or null)
  std::optional<std::string> error;
};

// The service's reply body; none when it cannot be read.
std::optional<DraftResponse> read_draft_response(std::string_view body) {
  auto parsed = base::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  DraftResponse response;
  if (const auto error = parsed->find("error"); error != parsed->end() && !error->is_null()) {
    // A null error counts as absent, but one of another type, such as a number, makes the whole
    // reply unreadable.
    if (!error->is_string()) return std::nullopt;
    response.error = error->get<std::string>();
  }
  if (const auto revision = parsed->find("revision"); revision != parsed->end() && !revision->is_null()) {
    if (!revision->is_object()) return std::nullopt;
    // A revision object without a text id is refused outright, so a caller that finds revision_id
    // set has the service's own text and not a placeholder.
    const auto id = revision->find("id");
    if (id == revision->end() || !id->is_string()) return std::nullopt;
    response.revision_id = id->get<std::string>();
  }
  return response;
}

}  // namespace

// Stops at the first song that fails and names it by title; an empty list passes. An imported song
// is refused on its origin alone, without looking at its variations.
std::expected<void, std::string> check_songs_shareable(const std::vector<dsp::SongDocument>& songs) {
  for (const dsp::SongDocument& song : songs) {
    std::optional<std::string_view> reason;
    if (song.provenance.origin == dsp::SongOrigin::kMidiImport) {
      reason = "it was imported from a MIDI file";
    } else {
      for (const dsp::SongVariation& variation : song.variations) {
        for (const auto* layer : {&variation.bass, &variation.lead, &variation.pulse, &variation.noise}) {
          if (!*layer) continue;
          const auto* notes = std::get_if<std::string>(&**layer);
          // A layer can hold something other than text, and get_if then gives null and the layer
          // passes. A text layer of nothing but white space passes too; any other text sets the
          // reason, which ends both loops.
          if (notes != nullptr && !base::unicode::trim_white_space(*notes).empty()) reason = "it contains a melody or note line";
          if (reason) break;
        }
        if (reason) break;
      }
    }
    if (reason) {
      return std::unexpected(fmt::format(
          "[COMMUNITY_SONG_NOT_SHAREABLE] This voice contains the song \"{}\", which cannot be shared: {}. Choose a "
          "bundled song or a song made from chords and patterns, then share again.",
          song.title, *reason));
    }
  }
  return {};
}

// Without a code the status decides: 401 or 403 asks for a new sign-in and any other status, even
// 200, gives the connection message. With a code the status is ignored.
std::string community_share_error_message(const std::optional<std::string>& error_code, long status) {
  if (!error_code) return std::string(status == 401 || status == 403 ? kSignInAgain : kUnreachable);
  const std::string& code = *error_code;
  if (code == "COMMUNITY_AUTH_REQUIRED") return std::string(kSignInAgain);
  if (code == "COMMUNITY_DRAFT_LIMIT") {
    return "[COMMUNITY_DRAFT_LIMIT] Your private draft limit is full. Remove a draft in Community, then try again.";
  }
  if (code == "COMMUNITY_DAILY_WRITE_LIMIT") {
    return "[COMMUNITY_DAILY_WRITE_LIMIT] You reached today's Community sharing limit. Try again tomorrow.";
  }
  if (code == "COMMUNITY_ARTIFACT_TOO_LARGE") return std::string(kTooLarge);
  if (code == "COMMUNITY_ARTIFACT_INVALID") {
    return "[COMMUNITY_ARTIFACT_INVALID] Community could not accept this voice file. Voices made with the new engine "
           "need a Community update; export the file to share it directly.";
  }
  if (code == "COMMUNITY_INVITE_REQUIRED") {
    return "[COMMUNITY_INVITE_REQUIRED] Voice effect sharing is not open for this account yet.";
  }
  if (code == "COMMUNITY_PROFILE_REQUIRED") {
    return "[COMMUNITY_PROFILE_REQUIRED] Finish your Community creator profile in the browser, then try again.";
  }
  if (code == "COMMUNITY_WRITE_DISABLED" || code == "COMMUNITY_SUBMISSIONS_DISABLED") return std::string(kDisabled);
  // A code not listed above is still shown, so "COMMUNITY_X" yields "[COMMUNITY_X] Kivo couldn't
  // create the private Community draft."
  return fmt::format("[{}] Kivo couldn't create the private Community draft.", code);
}

// Each step returns on its own failure, so a missing token, an unknown preset or an unshareable
// song is reported before a request is built. The later use of *token relies on the check in the
// first line.
std::expected<std::string, std::string> share_preset_to_community(const CommunityEndpoints& endpoints,
                                                                  const platform::Paths& paths,
                                                                  const std::optional<std::string>& token,
                                                                  std::string_view id) {
  if (!token) return refuse(kSignInRequired);
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().message);
  auto document = load_finalized_preset_document(*dirs, id);
  if (!document) return std::unexpected(document.error());

  std::string artifact;
  if (const auto* graph = std::get_if<dsp::DspPresetDocumentV2>(&*document)) {
    if (auto songs = check_songs_shareable(graph->songs); !songs) return std::unexpected(songs.error());
    if (auto written = dsp::preset_document_to_json(*graph, artifact); !written) {
      return std::unexpected(fmt::format("failed to serialize DSP preset: {}", written.error().message));
    }
    // A text of 32,768 bytes passes and one of 32,769 is refused here, without a round trip to the
    // service.
    if (artifact.size() > kMaxGraphArtifact) return refuse(kTooLarge);
  } else {
    artifact = std::get<dsp::DspPresetDocumentV1>(*document).serialize(base::json::Layout::kPretty);
  }

  // This build may have no community service configured: nothing is sent then.
  const auto api = base::parse_url(endpoints.api_origin);
  // The scheme check stands before the request is built, so the bearer token is not sent to an
  // origin that is not https.
  if (endpoints.api_origin.empty() || !api || api->scheme != "https") return refuse(kDisabled);

  base::json::TextWriter body(base::json::Layout::kCompact);
  body.begin_object();
  body.key("artifactBase64");
  body.string(base::base64_encode(artifact));
  body.key("idempotencyKey");
  // The key is made afresh on each call, so two shares of the same preset carry different keys.
  body.string("desktop-share-" + base::uuid_v4());
  body.end_object();

  base::HttpRequest request;
  request.method = "POST";
  request.url = api->origin() + "/api/community/write/desktop/drafts/import";
  request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  request.body = body.take();
  request.timeout = std::chrono::seconds(15);
  const base::HttpClient client(endpoints.client_options);
  auto response = client.send(request);
  if (!response) return refuse(kUnreachable);

  const long status = response->status;
  const auto reply = read_draft_response(response->body);
  // An unreadable body leaves just the status to go by: an HTML page with 403 asks for a new
  // sign-in, the same page with 502 gives the connection message.
  if (!reply) return refuse(status == 401 || status == 403 ? kSignInAgain : kUnreachable);
  if (status < 200 || status > 299) return std::unexpected(community_share_error_message(reply->error, status));
  if (!reply->revision_id) return refuse(kUnreachable);
  // The id goes into the draft URL below without escaping, so text that is not a UUID must stop
  // here. With a status of 200 and no code, the message is the connection one.
  if (!base::is_uuid_text(*reply->revision_id)) return std::unexpected(community_share_error_message(std::nullopt, status));

  // The web site shares the API's origin unless the build names another one.
  const std::string web = endpoints.web_origin.empty() ? api->origin() : endpoints.web_origin;
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("revisionId");
  out.string(*reply->revision_id);
  out.key("draftUrl");
  out.string(fmt::format("{}/community/submit?revision={}&source=desktop", web, *reply->revision_id));
  out.end_object();
  return out.take();
}

}  // namespace kivo::app
