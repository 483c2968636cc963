/*
 * Embeds the built-in situations as JSON text and reads that text, or any other situation list,
 * into records. Reading takes two steps, text to JSON value and value to records, the second
 * driven by the field tables at the end. Writing does not use those tables: the two writers spell
 * out the keys by hand. A renamed or added field therefore has to change in the struct, its table,
 * its writer and, for Situation, the embedded text, since the reader refuses unknown and missing
 * keys.
 */
#include "app/soundboard/situation_pool/situations.h"

#include <algorithm>
#include <utility>

namespace kivo::app {
namespace {

// 3990 bytes: two-space indentation, CR LF line ends, a final CR LF.
constexpr std::string_view kBundledSituations =
    "[\r\n"
    "  {\r\n"
    "    \"id\": \"sit_01K20R8M1N2P3Q4R5S6T7V8W9X\",\r\n"
    "    \"slug\": \"gaming-fail\",\r\n"
    "    \"name\": \"Someone Fails in a Game\",\r\n"
    "    \"description\": \"A player dies, loses a play, makes an obvious game mistake, or causes a plan to collapse.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_3Z07YHVXAN7Y0HP4G3DAVQP5GD\",\r\n"
    "    \"slug\": \"celebration\",\r\n"
    "    \"name\": \"Someone Wins\",\r\n"
    "    \"description\": \"Someone wins, completes a challenge, or pulls off a difficult play.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_HY2DX2K0JM9M9A0TXSJVDM53NA\",\r\n"
    "    \"slug\": \"a-boss-fight-starts\",\r\n"
    "    \"name\": \"A Boss Fight Starts\",\r\n"
    "    \"description\": \"The group realizes that a major enemy or high-stakes encounter has begun.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_01K20R8A1B2C3D4E5F6G7H8J9K\",\r\n"
    "    \"slug\": \"awkward-silence\",\r\n"
    "    \"name\": \"A Joke Gets No Reaction\",\r\n"
    "    \"description\": \"A joke, question, or awkward comment lands and the group goes noticeably quiet.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_6NK68PBAS2YXFMVJ8CH6Z66CQY\",\r\n"
    "    \"slug\": \"someone-gets-roasted\",\r\n"
    "    \"name\": \"Someone Gets Roasted\",\r\n"
    "    \"description\": \"Someone takes a sharp insult, comeback, or joke at their expense.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_51VXZKC5W6FSVB8XYT8EXS64K6\",\r\n"
    "    \"slug\": \"surprise\",\r\n"
    "    \"name\": \"Something Unexpected Happens\",\r\n"
    "    \"description\": \"An unexpected message, event, or sudden change catches the group off guard.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_RFX5K1RAX49RDZW36DB7QTPG5Y\",\r\n"
    "    \"slug\": \"rage-moment\",\r\n"
    "    \"name\": \"Someone Starts Raging\",\r\n"
    "    \"description\": \"Someone starts shouting, raging, or losing patience.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_PD6S3HV3MT4VRXG4XB8ADXVP0C\",\r\n"
    "    \"slug\": \"encouragement\",\r\n"
    "    \"name\": \"Someone Needs Encouragement\",\r\n"
    "    \"description\": \"Someone needs reassurance, praise, or a push to keep going.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_CMTJ9P112GAYY3PES1MKF3WN7H\",\r\n"
    "    \"slug\": \"waiting\",\r\n"
    "    \"name\": \"Someone Is Taking Too Long\",\r\n"
    "    \"description\": \"The group is waiting for an answer, action, load screen, or return to the call.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_RJ06R4Z12DK49D06T5J51JJ3X3\",\r\n"
    "    \"slug\": \"confusion\",\r\n"
    "    \"name\": \"Someone Says Something Confusing\",\r\n"
    "    \"description\": \"Someone says or does something that makes no sense.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_EGR1FHRBDMZ6HA275FA3D88KTP\",\r\n"
    "    \"slug\": \"friend-joins-call\",\r\n"
    "    \"name\": \"You Join the Call\",\r\n"
    "    \"description\": \"The presser has just joined and wants the group to notice the arrival.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_Z33KPRMJP23Y8B4JYYEP0YP1TG\",\r\n"
    "    \"slug\": \"friend-leaves-call\",\r\n"
    "    \"name\": \"You Leave the Call\",\r\n"
    "    \"description\": \"The presser is ending their own participation and wants to mark the exit.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_1PK37K05KEA35M37CEVDD8TSQB\",\r\n"
    "    \"slug\": \"approval\",\r\n"
    "    \"name\": \"Someone Gets It Right\",\r\n"
    "    \"description\": \"A person gives the right answer or gets an important judgment correct.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_KGJEFDDYA7HKBEC291EYGG9T8C\",\r\n"
    "    \"slug\": \"disapproval\",\r\n"
    "    \"name\": \"Someone Says Something You Disagree With\",\r\n"
    "    \"description\": \"Someone makes a point, choice, or suggestion you reject.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_HDME4B9X8CQ2TMTASTAFQX1NG8\",\r\n"
    "    \"slug\": \"technical-problem\",\r\n"
    "    \"name\": \"Something Stops Working\",\r\n"
    "    \"description\": \"A game, app, call, or device errors, glitches, or crashes.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_Y6DFJYZ45HV2MNAC7CFJXJKHYF\",\r\n"
    "    \"slug\": \"someone-is-trying-to-clutch\",\r\n"
    "    \"name\": \"Someone Is Trying to Clutch\",\r\n"
    "    \"description\": \"A player is the last realistic chance to save a round or win a high-pressure play, and the outcome is still unresolved.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_QQWSYC4BD0SDCY8WCF7QZWDWWV\",\r\n"
    "    \"slug\": \"a-player-gets-eliminated\",\r\n"
    "    \"name\": \"A Player Gets Eliminated\",\r\n"
    "    \"description\": \"A player dies, is knocked out, or is decisively removed from the current play.\"\r\n"
    "  },\r\n"
    "  {\r\n"
    "    \"id\": \"sit_F0V8KKZE53T1VS7AE923E566K8\",\r\n"
    "    \"slug\": \"a-player-rage-quits\",\r\n"
    "    \"name\": \"A Player Rage Quits\",\r\n"
    "    \"description\": \"A frustrated player abruptly leaves the game or call.\"\r\n"
    "  }\r\n"
    "]\r\n";

}  // namespace

// Compares the whole name with case, so "fire" passes while "Fire" and an empty text do not. The
// field table for custom situations reads the icon as a plain string without asking here, so a
// caller that needs a known icon must make this check itself.
bool is_situation_icon(std::string_view icon) {
  return std::find(kSituationIcons.begin(), kSituationIcons.end(), icon) != kSituationIcons.end();
}

// The view points at a constant that lives as long as the program, so it may be kept without
// copying. It gives the exact bytes, CR LF line ends included.
std::string_view bundled_situations_text() { return kBundledSituations; }

// Checks the shape of the records, not their content: the form of an id, two records with the same
// id and empty strings are not looked at here. A caller that relies on unique ids has to check
// them.
base::Result<std::vector<Situation>> parse_situation_list(std::string_view text) {
  // Refuses an object that repeats a key, such as {"id":"a","id":"b"}, while the text is parsed,
  // so neither value is quietly preferred.
  auto value = base::json::parse(text, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  // The parser's own error is dropped for one fixed message, and the record step below does the
  // same. Callers cannot tell broken JSON from a wrong record by the text.
  if (!value) return base::fail(std::string(kSituationCatalogueUnreadable));
  auto list = base::json::read_value<std::vector<Situation>>(*value);
  if (!list) return base::fail(std::string(kSituationCatalogueUnreadable));
  // list is a named Result, so without the move the vector and all its strings would be copied
  // into the returned one.
  return std::move(*list);
}

// Each caller gets a list of its own and may move from it, as build_situations_view does. The
// price is a full parse per call, so keep the result rather than calling this in a loop.
base::Result<std::vector<Situation>> parse_bundled_situations() { return parse_situation_list(kBundledSituations); }

// Repeats the slug, name and description of the first built-in entry; only the id differs. The
// slug "gaming-fail" thus fits two situations, and only the id tells them apart. The wording is a
// separate copy, so an edit to the embedded list does not reach it.
Situation default_basic_situation() {
  return Situation{.id = std::string(kBasicSituationId),
                   .slug = "gaming-fail",
                   .name = "Someone Fails in a Game",
                   .description = "A player dies, loses a play, makes an obvious game mistake, or causes a plan to collapse."};
}

// Writes one complete object at the writer's current position, so the caller must be where a value
// may stand: after a key, as in write_custom_situation, or inside an array.
void write_situation(base::json::TextWriter& out, const Situation& situation) {
  out.begin_object();
  out.key("id");
  out.string(situation.id);
  out.key("slug");
  out.string(situation.slug);
  out.key("name");
  out.string(situation.name);
  out.key("description");
  out.string(situation.description);
  out.end_object();
}

// Nests the situation rather than merging its keys: {"situation":{"id":…},"icon":"star"}. The icon
// goes out as it stands, without a check against the known names.
void write_custom_situation(base::json::TextWriter& out, const CustomSituation& custom) {
  out.begin_object();
  out.key("situation");
  write_situation(out, custom.situation);
  out.key("icon");
  out.string(custom.icon);
  out.end_object();
}

}  // namespace kivo::app

namespace kivo::base::json {

// The table is built on the first call and then shared. C++ makes the initialisation of a local
// static thread-safe, so first calls from several threads need no lock.
const FieldTable<app::Situation>& RecordTraits<app::Situation>::fields() {
  // Keep the struct's declaration order, which is the order of the values in the array form:
  // ["x","s","n","d"] gives id x, slug s, name n and description d. All four members are strings,
  // so a swapped pair would still compile and put values in the wrong place.
  static const FieldTable<app::Situation> table{
      field("id", &app::Situation::id), field("slug", &app::Situation::slug), field("name", &app::Situation::name),
      field("description", &app::Situation::description)};
  return table;
}

const FieldTable<app::CustomSituation>& RecordTraits<app::CustomSituation>::fields() {
  // The first field is a record itself, so its value is read through the Situation table above and
  // must meet the same strict rules.
  static const FieldTable<app::CustomSituation> table{field("situation", &app::CustomSituation::situation),
                                                      field("icon", &app::CustomSituation::icon)};
  return table;
}

}  // namespace kivo::base::json
