#pragma once
// Sharing an effect preset to the maker's community as a private draft: the preset's finalised
// document is uploaded to <api origin>/api/community/write/desktop/drafts/import with the account's
// bearer token, and the reply names the web page on which the user finishes the submission.
//
//   auto shared = share_preset_to_community(endpoints, paths, token_copy, "dsp-…");
//   // {"revisionId":"…","draftUrl":"https://…/community/submit?revision=…&source=desktop"}
//
// Every failure is one message text ("[COMMUNITY_…] sentence" or a store message). The token and
// the Authorization header are never logged. Nothing is written locally. Blocks on the network:
// a blocking-pool job.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/presets/community_presets/community_install.h"
#include "platform/paths.h"
#include "kivo-dsp/song.h"

namespace kivo::app {

// Nothing, or the message of the first song that cannot be shared (imported from MIDI, or holding
// a melody or note line).
std::expected<void, std::string> check_songs_shareable(const std::vector<dsp::SongDocument>& songs);

// The message for the service's error code (or none) and the HTTP status.
std::string community_share_error_message(const std::optional<std::string>& error_code, long status);

// The reply object's JSON text, or the message.
std::expected<std::string, std::string> share_preset_to_community(const CommunityEndpoints& endpoints,
                                                                  const platform::Paths& paths,
                                                                  const std::optional<std::string>& token,
                                                                  std::string_view id);

}  // namespace kivo::app
