// The community catalogue's read side: public object paths, the guarded fetch against the local
// HTTPS stand-in, the public records, the record validation, the provenance rule and copy names.

#include "app/presets/community_presets/community_catalogue.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tests/command_test_support.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "preset_test_support.h"

namespace kivo::app::community_catalogue_test {
namespace {
namespace fs = std::filesystem;
using State = CommunityInstallState;

// Parsed once on the first call and then shared by reference. Each URL expected in the path cases
// below starts with this origin, so a change here has to be repeated in their texts.
const base::Url& origin() {
  static const base::Url url = *base::parse_url("https://cdn.test");
  return url;
}

// The hyphenated lower-case spelling. The path cases also try the same digits in capitals without
// hyphens and behind urn:uuid:, and candidate() puts this one in its artifact location.
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// ---- paths

TEST(PublicObjectPath, OnlyNarrowPathsOnTheOriginBecomeUrls) {
  // The 5 is the length of ".json", so prefix, tail and ending come to exactly 256 bytes. That
  // path is accepted, and the last case, with one more letter and so 257 bytes, is refused.
  const std::string long_tail(256 - kResolverPrefix.size() - 5, 'a');
  struct Case {
    std::string path;
    std::string_view prefix;
    std::optional<std::string> url;  // none: invalid_public_object_path
  };
  // The two prefixes have different rules. Under the revision prefix the file name must be a UUID,
  // with no further folder in between; under the resolver prefix a plain name like abc will do.
  // Two dots in a row, a backslash, an ending other than .json or a path outside the prefix is
  // refused, with the same reason for each.
  const Case cases[] = {
      {"/public/catalogue/v1/resolvers/abc.json", kResolverPrefix, "https://cdn.test/public/catalogue/v1/resolvers/abc.json"},
      {fmt::format("/public/revisions/{}.json", kUuid), kRevisionPrefix,
       fmt::format("https://cdn.test/public/revisions/{}.json", kUuid)},
      {"/public/revisions/0F8FAD5BD9CB469FA16570867728950E.json", kRevisionPrefix,
       "https://cdn.test/public/revisions/0F8FAD5BD9CB469FA16570867728950E.json"},
      {fmt::format("/public/revisions/urn:uuid:{}.json", kUuid), kRevisionPrefix,
       fmt::format("https://cdn.test/public/revisions/urn:uuid:{}.json", kUuid)},
      {"/public/revisions/not-a-uuid.json", kRevisionPrefix, std::nullopt},
      {fmt::format("/public/revisions/a/{}.json", kUuid), kRevisionPrefix, std::nullopt},
      {"/public/catalogue/v1/resolvers/a..b.json", kResolverPrefix, std::nullopt},
      {"/public/catalogue/v1/resolvers/a\\b.json", kResolverPrefix, std::nullopt},
      {"/public/catalogue/v1/resolvers/abc.txt", kResolverPrefix, std::nullopt},
      {"/other/abc.json", kResolverPrefix, std::nullopt},
      {std::string(kResolverPrefix) + long_tail + ".json", kResolverPrefix,
       "https://cdn.test" + std::string(kResolverPrefix) + long_tail + ".json"},
      {std::string(kResolverPrefix) + long_tail + "a.json", kResolverPrefix, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = resolve_public_object_url(origin(), c.path, c.prefix);
    if (c.url) {
      ASSERT_TRUE(url.has_value()) << url.error().reason_code;
      // The serialized URL is compared with the path as it was given: a UUID in capitals or in its
      // urn form is accepted but not rewritten to the hyphenated spelling.
      EXPECT_EQ(url->serialize(), *c.url);
    } else {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ(url.error(), (CatalogueFailure{State::invalid_artifact, "invalid_public_object_path"}));
    }
  }
  // A path that leaves the origin through the URL parser's own rules.
  auto other = resolve_public_object_url(origin(), "/public/catalogue/v1/resolvers//evil.test/x.json", "/");
  // The double slash stands in the middle of this path, so the URL parser keeps it as path text
  // and the host stays cdn.test. The prefix "/" replaces the usual one.
  ASSERT_TRUE(other.has_value());
  // With two slashes in front, the parser reads a scheme-relative reference and evil.test becomes
  // the host. The prefix "//" matches the path, so it is the comparison of origins that refuses
  // it, which the separate reason shows.
  auto scheme_relative = resolve_public_object_url(origin(), "//evil.test/public/x.json", "//");
  ASSERT_FALSE(scheme_relative.has_value());
  EXPECT_EQ(scheme_relative.error().reason_code, "public_object_origin_mismatch");
}

// ---- the fetch

class CatalogueFetch : public testing::TempFolderTest {
 protected:
  // Each call starts a server of its own, so no case sees the script or connections of another.
  // The client is made from the server's options and is declared after it, so it is destroyed
  // first. The URL's path has to be the one that reply() scripts, /x.json. The clock is a
  // parameter so that the stall test can pass one it moves itself.
  std::expected<std::string, CatalogueFailure> fetch(const std::string& script, std::uint64_t limit,
                                                     std::optional<std::uint64_t> expected,
                                                     const base::Clock& clock = base::real_clock()) {
    https_test_support::HttpsDownloadServer server(folder_ / "server", script);
    const base::HttpClient client(server.client_options());
    return fetch_catalogue_json(client, *base::parse_url("https://cdn.test/x.json"), limit, expected, clock);
  }
};

std::string reply(int status, std::string_view body, std::string_view headers = R"({"Content-Type":"application/json"})",
                  std::string_view extra = "") {
  // The body goes through the JSON writer and comes out quoted and escaped, while headers and
  // extra are pasted in as they are. So headers must be a whole JSON object, and extra must begin
  // with a comma, as in ,"length":null. The doubled braces are fmt's escape for single ones.
  return fmt::format(R"({{"/x.json":[{{"status":{},"body":{},"headers":{}{}}}]}})", status,
                     base::json::Value(std::string(body)).dump(), headers, extra);
}

TEST_F(CatalogueFetch, StatusesHeadersAndLengthsDecideTheOutcome) {
  // Ten bytes, the number the limits and expected lengths below are set against: 9 is one too few,
  // 10 just fits and 11 is one more than arrives.
  const std::string ten = "0123456789";
  struct Case {
    std::string label;
    std::string script;
    std::uint64_t limit;
    std::optional<std::uint64_t> expected;
    std::optional<std::string> reason;  // none: the body comes back
    // Failures count as an invalid artifact unless a case says otherwise; 404, 410, 429 and 503
    // name states of their own, while the redirect keeps this default.
    State state = State::invalid_artifact;
  };
  // Empty braces mean no expected length in the fourth place and success in the fifth. The media
  // type is compared with its case, so Application/JSON fails, but IDENTITY passes as a coding. A
  // declared length is judged by itself: 0, -1, 12a, one over the limit or one unlike the expected
  // length gives invalid_content_length, and +10 reads as 10. Without a declared length the
  // received bytes decide: ten against a limit of 9 is response_too_large, and none at all, or ten
  // where 11 are expected, is response_size_mismatch.
  const Case cases[] = {
      {"a charset parameter", reply(200, ten, R"({"Content-Type":"application/json; charset=utf-8"})"), 16, {}, {}},
      {"the media type in capitals", reply(200, ten, R"({"Content-Type":"Application/JSON"})"), 16, {}, "unexpected_content_type"},
      {"another media type", reply(200, ten, R"({"Content-Type":"text/plain"})"), 16, {}, "unexpected_content_type"},
      {"no media type", reply(200, ten, "{}"), 16, {}, "unexpected_content_type"},
      {"identity in capitals", reply(200, ten, R"({"Content-Type":"application/json","Content-Encoding":"IDENTITY"})"), 16,
       {}, {}},
      {"gzip", reply(200, ten, R"({"Content-Type":"application/json","Content-Encoding":"gzip"})"), 16, {},
       "encoded_response_not_allowed"},
      {"an empty coding", reply(200, ten, R"({"Content-Type":"application/json","Content-Encoding":""})"), 16, {},
       "encoded_response_not_allowed"},
      {"length 0", reply(200, "", R"({"Content-Type":"application/json"})"), 16, {}, "invalid_content_length"},
      {"length over the limit", reply(200, ten), 9, {}, "invalid_content_length"},
      {"length -1", reply(200, ten, R"({"Content-Type":"application/json"})", R"(,"length":"-1")"), 16, {},
       "invalid_content_length"},
      {"length 12a", reply(200, ten, R"({"Content-Type":"application/json"})", R"(,"length":"12a")"), 16, {},
       "invalid_content_length"},
      {"length +10", reply(200, ten, R"({"Content-Type":"application/json"})", R"(,"length":"+10")"), 16, {}, {}},
      {"length unlike the expected one", reply(200, ten), 16, 11, "invalid_content_length"},
      {"exactly the limit", reply(200, ten), 10, {}, {}},
      {"one byte over the limit without a length", reply(200, ten, R"({"Content-Type":"application/json"})", R"(,"length":null)"),
       9, {}, "response_too_large"},
      {"an empty body without a length", reply(200, "", R"({"Content-Type":"application/json"})", R"(,"length":null)"), 16,
       {}, "response_size_mismatch"},
      {"one byte short of the expected length", reply(200, ten, R"({"Content-Type":"application/json"})", R"(,"length":null)"),
       16, 11, "response_size_mismatch"},
      {"404", reply(404, ten), 16, {}, "revision_not_found", State::not_found},
      {"410", reply(410, ten), 16, {}, "revision_suspended", State::suspended},
      {"429", reply(429, ten), 16, {}, "catalogue_temporarily_unavailable", State::offline},
      {"503", reply(503, ten), 16, {}, "catalogue_temporarily_unavailable", State::offline},
      {"302", reply(302, ten, R"({"Location":"https://cdn.test/y.json"})"), 16, {}, "unexpected_catalogue_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto body = fetch(c.script, c.limit, c.expected);
    if (!c.reason) {
      ASSERT_TRUE(body.has_value()) << body.error().reason_code;
      // Every case that succeeds replies with the ten bytes, so one comparison serves them all.
      EXPECT_EQ(*body, ten);
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error(), (CatalogueFailure{c.state, *c.reason}));
    }
  }
}

TEST_F(CatalogueFetch, AStallOfFiveSecondsOnTheClockEndsTheFetch) {
  base::ManualClock clock;
  // Atomic because this thread writes it while the mover thread reads it.
  std::atomic<bool> done = false;
  std::thread mover([&] {
    while (!done) {
      // Two seconds of test time pass for every 200 ms of real time, so the five seconds are
      // exceeded at the third step, well under a second of waiting. One step alone stays below the
      // limit.
      clock.advance(std::chrono::seconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto body = fetch(reply(200, "0123456789", R"({"Content-Type":"application/json"})", R"(,"stall_after":2)"), 16, {},
                    clock);
  // The mover is stopped and joined before the first assertion. A failed ASSERT returns from the
  // test at once, and destroying a thread that is still joinable ends the process; the thread also
  // uses the clock and the flag by reference.
  done = true;
  mover.join();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), (CatalogueFailure{State::offline, "response_timeout"}));
}

TEST(CatalogueFetchOffline, NoServerIsUnreachable) {
  base::HttpClientOptions options;
  // Connections meant for cdn.test on port 443 go to port 1 of the local machine, where no server
  // is expected, so the attempt fails without a name lookup or outside network. The state is
  // offline, as for a stall, and the reason tells the two apart.
  options.connect_to = {"cdn.test:443:127.0.0.1:1"};
  const base::HttpClient client(options);
  auto body = fetch_catalogue_json(client, *base::parse_url("https://cdn.test/x.json"), 16, {}, base::real_clock());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), (CatalogueFailure{State::offline, "catalogue_unreachable"}));
}

// ---- records

std::string resolver_json(std::string_view extra = "", std::string_view type = "original") {
  // The type fills the provenance, and extra is pasted in before the last closing brace, so it
  // needs a leading comma. The digest "00" is enough here: reading the record does not check its
  // form, which is left to the record validation.
  return fmt::format(
      R"({{"schemaVersion":1,"publicId":"abc","revision":7,"title":"Bright","creator":{{"handle":"maker","anonymized":false}},)"
      R"("compatibility":{{"minimumAppVersion":"1.0.0","requiredEffects":["gain"],"requiredCapabilities":[],"cpuTier":"low"}},)"
      R"("provenance":{{"type":"{}"}},"rightsPolicyVersion":"1","artifact":{{"path":"/p.json","exactByteSha256":"00","sizeBytes":5}}{}}})",
      type, extra);
}

TEST(PublicRecords, TheResolverIsReadStrictly) {
  auto read = [](const std::string& text) {
    return base::json::read_record<CommunityPublicResolverV1>(*base::json::parse(text));
  };
  auto good = read(resolver_json());
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->creator.handle, "maker");
  EXPECT_EQ(good->artifact.sizeBytes, 5u);
  // A field the record does not know makes the whole read fail; it is not skipped.
  EXPECT_FALSE(read(resolver_json(R"(,"extra":1)")).has_value());
  // Of the three types tried here, original and remix are read and fork is refused.
  EXPECT_FALSE(read(resolver_json("", "fork")).has_value());
  EXPECT_TRUE(read(resolver_json("", "remix")).has_value());
  // A record may also come as an array, its values matched to the fields by position: path,
  // digest, size.
  auto array_form = base::json::read_record<CommunityPublicArtifactV1>(*base::json::parse(R"(["/p.json","ab",3])"));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->sizeBytes, 3u);
  EXPECT_FALSE(base::json::read_record<CommunityPublicCreatorV1>(*base::json::parse(R"({"handle":null})")).has_value());
}

// ---- validation

CommunityRecordCandidate candidate() {
  // This passes as it stands for the request used below: id abc, revision 7, app version 1.4.0 and
  // host cdn.test. A case that changes one thing therefore fails because of that change. The
  // minimum version equals the app's, so the next patch version is already too high.
  return CommunityRecordCandidate{
      .publicId = "abc",
      .title = "Bright Voice",
      .creatorHandle = "maker_1",
      .minimumAppVersion = "1.4.0",
      .requiredEffects = {"gain"},
      .requiredCapabilities = {},
      .artifactLocation = fmt::format("https://cdn.test/public/revisions/{}.json", kUuid),
      .exactByteSha256 = std::string(64, 'a'),
      .sizeBytes = 100,
      .revision = 7,
      .sourcePublicId = std::nullopt,
      .isRemix = false,
  };
}

TEST(RecordValidation, EachCheckFailsWithItsStateAndReason) {
  struct Case {
    std::string label;
    // Edits a fresh candidate in place, so changes do not add up from case to case.
    std::function<void(CommunityRecordCandidate&)> change;
    std::optional<CatalogueFailure> failure;  // none: passes
  };
  const auto invalid = [](std::string reason) { return CatalogueFailure{State::invalid_artifact, std::move(reason)}; };
  // Some cases also fix the order of checks: 33 effects with an unknown name fail as metadata, so
  // the count is judged before the names. Title limits are in bytes. C2 85 is the UTF-8 form of
  // the control character U+0085, and its literal is split because the b after it would be read as
  // another hex digit. 1.4.0+7 counts as higher than 1.4.0, though semantic versioning gives build
  // metadata no rank, while 1.4.0-beta counts as lower and passes. Port 443 is the https default,
  // so naming it changes nothing.
  const Case cases[] = {
      {"the candidate as it is", [](auto&) {}, std::nullopt},
      {"another public id", [](auto& c) { c.publicId = "abd"; }, invalid("resolver_identity_mismatch")},
      {"a higher revision", [](auto& c) { c.revision = 8; },
       CatalogueFailure{State::not_found, "requested_revision_not_current"}},
      {"a title with a trailing blank", [](auto& c) { c.title = "Bright "; }, invalid("invalid_public_metadata")},
      {"a title of 121 bytes", [](auto& c) { c.title = std::string(121, 'x'); }, invalid("invalid_public_metadata")},
      {"a title of 120 bytes", [](auto& c) { c.title = std::string(120, 'x'); }, std::nullopt},
      {"a control character in the title", [](auto& c) { c.title = "a\xC2\x85" "b"; }, invalid("invalid_public_metadata")},
      {"a handle with a blank", [](auto& c) { c.creatorHandle = "ma ker"; }, invalid("invalid_public_metadata")},
      {"33 required effects", [](auto& c) { c.requiredEffects.assign(33, "nope"); }, invalid("invalid_public_metadata")},
      {"a source with an original", [](auto& c) { c.sourcePublicId = "other"; }, invalid("invalid_public_metadata")},
      {"a remix without a source", [](auto& c) { c.isRemix = true; }, invalid("invalid_public_metadata")},
      {"a remix with its source",
       [](auto& c) {
         // The flag and the source go together: either one without the other is refused as
         // metadata in the two cases above.
         c.isRemix = true;
         c.sourcePublicId = "other";
       },
       std::nullopt},
      {"a required capability", [](auto& c) { c.requiredCapabilities = {"midi"}; },
       CatalogueFailure{State::unsupported_effect, "unsupported_effect"}},
      {"an unknown effect", [](auto& c) { c.requiredEffects = {"warp_drive"}; },
       CatalogueFailure{State::unsupported_effect, "unsupported_effect"}},
      {"a minimum that is no version", [](auto& c) { c.minimumAppVersion = "v1.0"; }, invalid("invalid_minimum_app_version")},
      {"1.4.1", [](auto& c) { c.minimumAppVersion = "1.4.1"; },
       CatalogueFailure{State::incompatible_version, "minimum_app_version"}},
      {"1.4.0 with build metadata", [](auto& c) { c.minimumAppVersion = "1.4.0+7"; },
       CatalogueFailure{State::incompatible_version, "minimum_app_version"}},
      {"1.4.0-beta", [](auto& c) { c.minimumAppVersion = "1.4.0-beta"; }, std::nullopt},
      {"size 0", [](auto& c) { c.sizeBytes = 0; }, invalid("invalid_artifact_size")},
      {"size 32769", [](auto& c) { c.sizeBytes = 32'769; }, invalid("invalid_artifact_size")},
      {"an upper-case digest", [](auto& c) { c.exactByteSha256 = std::string(64, 'A'); }, invalid("invalid_artifact_hash")},
      {"no URL", [](auto& c) { c.artifactLocation = "/relative.json"; }, invalid("invalid_artifact_url")},
      {"http", [](auto& c) { c.artifactLocation = "http://cdn.test/a.json"; }, invalid("artifact_origin_not_allowed")},
      {"a user name", [](auto& c) { c.artifactLocation = "https://u@cdn.test/a.json"; }, invalid("artifact_origin_not_allowed")},
      {"port 8443", [](auto& c) { c.artifactLocation = "https://cdn.test:8443/a.json"; }, invalid("artifact_origin_not_allowed")},
      {"port 443", [](auto& c) { c.artifactLocation = "https://cdn.test:443/a.json"; }, std::nullopt},
      {"a fragment", [](auto& c) { c.artifactLocation = "https://cdn.test/a.json#x"; }, invalid("artifact_origin_not_allowed")},
      {"another host", [](auto& c) { c.artifactLocation = "https://other.test/a.json"; }, invalid("artifact_origin_not_allowed")},
      {"the host in capitals and a query", [](auto& c) { c.artifactLocation = "https://CDN.TEST/a.json?x=1"; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CommunityRecordCandidate changed = candidate();
    c.change(changed);
    // The arguments are the requested id and revision, the running app's version, the record and
    // the allowed hosts. The candidate is moved in, so the changed copy must not be read
    // afterwards.
    auto checked = validate_resolver_record("abc", 7, "1.4.0", std::move(changed), {"cdn.test"});
    if (!c.failure) {
      ASSERT_TRUE(checked.has_value()) << checked.error().reason_code;
      // A record that asks for a capability is refused, so one that passes has none left to
      // report.
      EXPECT_TRUE(checked->required_capabilities.empty());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.failure);
    }
  }
  // Here the request is changed and the record left alone: the id asked for must equal the
  // record's.
  EXPECT_EQ(validate_resolver_record("ab", 7, "1.4.0", candidate(), {"cdn.test"}).error().reason_code,
            "resolver_identity_mismatch");
  // The app's own version must have all three parts too, and it fails with a reason different from
  // the one for a bad minimum in the record.
  EXPECT_EQ(validate_resolver_record("abc", 7, "1.4", candidate(), {"cdn.test"}).error().reason_code,
            "invalid_current_app_version");
}

TEST(CommunityReferenceRule, IdsAndRevisions) {
  // Lengths from 3 to 128 are accepted, as the ab and 129-letter cases below show from the other
  // side. Two dots in a row are fine inside an id, although the object paths above refuse them.
  EXPECT_TRUE(parse_community_reference("abc", 1).has_value());
  EXPECT_TRUE(parse_community_reference(std::string(128, 'a'), 1).has_value());
  EXPECT_TRUE(parse_community_reference("a..b", 1).has_value());
  // Dash, dot and underscore are tried at the ends of an id, where they are refused; blanks and
  // slashes are refused inside it.
  for (const std::string& id : std::vector<std::string>{"ab", "-abc", "abc.", "_abc", "a c", "ab/c", std::string(129, 'a')}) {
    EXPECT_EQ(parse_community_reference(id, 1).error(), CommunityReferenceFault::invalid_catalogue_id) << id;
  }
  // Revisions count from 1, and the fault differs from the one for a bad id.
  EXPECT_EQ(parse_community_reference("abc", 0).error(), CommunityReferenceFault::invalid_revision);
}

// ---- provenance

TEST(Provenance, ASectionMustAgreeWithTheRecord) {
  CheckedCommunityRecord record;
  record.public_id = "abc";
  record.creator_handle = "maker";
  record.revision = 7;
  // Same id, maker and revision as the original, so only the flag and the source can make the
  // results differ.
  CheckedCommunityRecord remix = record;
  remix.is_remix = true;
  remix.provenance_source = "origin-id";
  // Shorthand in the order handle, id, revision, source of the fork; the last two may be left out.
  const auto P = [](std::string handle, std::string id, std::optional<std::uint32_t> revision = std::nullopt,
                    std::optional<std::string> forked = std::nullopt) {
    return dsp::DspPresetPublicProvenance{std::move(handle), std::move(id), revision, std::move(forked)};
  };
  struct Case {
    std::string label;
    const CheckedCommunityRecord* record;
    std::optional<dsp::DspPresetPublicProvenance> section;
    bool accepted;
  };
  // The section's id decides what is compared. With no section or an empty id nothing is, so even
  // the handle "anyone" passes. With the record's own id, the maker must match and a fork the
  // record does not know is refused. Another id is accepted only where it is the source of a
  // remix.
  const Case cases[] = {
      {"none", &record, std::nullopt, true},
      {"an empty id", &record, P("anyone", ""), true},
      {"this revision", &record, P("maker", "abc", 7), true},
      {"this revision by another maker", &record, P("other", "abc", 7), false},
      {"this revision forked from elsewhere", &record, P("maker", "abc", 7, "x"), false},
      {"another entry", &record, P("", "other-id"), false},
      {"the source of a remix", &remix, P("", "origin-id", 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = reconcile_public_provenance(c.section, *c.record);
    // An ASSERT, because the lines below read the error or the value depending on this outcome.
    ASSERT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error(), (CatalogueFailure{State::invalid_artifact, "artifact_provenance_mismatch"}));
      continue;
    }
    // What comes back describes the record, not the section that was passed in. The section naming
    // origin-id at revision 2 yields abc at revision 7 by maker, with origin-id as the source it
    // was forked from.
    EXPECT_EQ(result->community_preset_id, "abc");
    EXPECT_EQ(result->community_revision, 7u);
    EXPECT_EQ(result->creator_handle, "maker");
    EXPECT_EQ(result->forked_from, c.record->provenance_source);
  }
}

// ---- copy names

class CopyNames : public testing::TempFolderTest {};

TEST_F(CopyNames, TheFirstFreeSuffixWithinEightyBytes) {
  const platform::Paths paths = testing::paths_under(folder_);
  auto dirs = resolve_dsp_preset_dirs(paths);
  ASSERT_TRUE(dirs.has_value());
  // Takes the first name the next line would otherwise get. It is the preset name inside the file
  // that counts, not the file name a.json.
  testing::write_file(dirs->user_dir / "a.json", testing::v1_text("voice-a", 1, "Bright Voice Copy"));
  // The blanks around the name are dropped before the suffix is added, and since "Bright Voice
  // Copy" is taken, numbering goes on with 2.
  EXPECT_EQ(unique_copy_name(*dirs, "  Bright Voice "), "Bright Voice Copy 2");
  // The suffix with its blank takes 5 of the 80 bytes, so 75 of the 80 letters remain.
  EXPECT_EQ(unique_copy_name(*dirs, std::string(80, 'x')), std::string(75, 'x') + " Copy");
  // A cut never splits a character: 37 two-byte letters are 74 bytes, the 38th would pass 75.
  std::string wide;
  // Each round adds one two-byte letter, 80 bytes in all.
  for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";
  // The result is 79 bytes long, one under the limit, because half a letter cannot fill the last
  // place.
  EXPECT_EQ(unique_copy_name(*dirs, wide), wide.substr(0, 74) + " Copy");
}

}  // namespace
}  // namespace kivo::app::community_catalogue_test
