#pragma once
// Situations: named moments of a call or a game, each played by picking one sound of its pool.
//
//   auto builtins = parse_bundled_situations();   // the 18 built-in situations, parsed anew
//   Situation basic = default_basic_situation();  // "basic_situation" while the user edited none
//
// Four kinds share the `Situation` record and are told apart by their ids: the built-in ones
// ("sit_" + 26 Crockford base-32 characters), the one Basic situation ("basic_situation"), custom
// ones ("local_" + a UUID text) and the ones imported from the outside soundboard site (any id of 4
// to 100 bytes that begins with "sit_"; an imported id may be a built-in's and then stands in its
// place).
//
// Records read strictly: an object with exactly the record's keys (an unknown, repeated or missing
// key, or a value of the wrong type, makes it unreadable), or an array of the field values in
// declaration order. They are written as objects with the keys in declaration order.
//
// Pure values and functions; any thread. Nothing is cached: each call parses the embedded list.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {

inline constexpr std::string_view kBasicSituationId = "basic_situation";
inline constexpr std::string_view kCustomSituationPrefix = "local_";
inline constexpr std::string_view kSituationCatalogueUnreadable = "The situation catalogue could not be loaded.";

inline constexpr std::array<std::string_view, 8> kSituationIcons{"game", "fire", "star", "party",
                                                                  "laugh", "heart", "ghost", "music"};

struct Situation {
  std::string id{};
  std::string slug{};
  std::string name{};
  std::string description{};

  friend bool operator==(const Situation&, const Situation&) = default;
};

struct CustomSituation {
  Situation situation{};
  std::string icon{};

  friend bool operator==(const CustomSituation&, const CustomSituation&) = default;
};

bool is_situation_icon(std::string_view icon);

// The embedded built-in list: a UTF-8 JSON array with CR LF line ends.
std::string_view bundled_situations_text();

// The 18 built-in situations in their fixed order, or kSituationCatalogueUnreadable.
base::Result<std::vector<Situation>> parse_bundled_situations();
// The same reading of any text: an array of Situation records, only white space after it.
base::Result<std::vector<Situation>> parse_situation_list(std::string_view text);

// The Basic situation as it stands while the user has not edited it.
Situation default_basic_situation();

// Objects with the keys in declaration order.
void write_situation(base::json::TextWriter& out, const Situation& situation);
void write_custom_situation(base::json::TextWriter& out, const CustomSituation& custom);

}  // namespace kivo::app

template <>
struct kivo::base::json::RecordTraits<kivo::app::Situation> {
  static constexpr std::string_view kName = "Situation";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, true};
  static const FieldTable<kivo::app::Situation>& fields();
};

template <>
struct kivo::base::json::RecordTraits<kivo::app::CustomSituation> {
  static constexpr std::string_view kName = "CustomSituation";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, true};
  static const FieldTable<kivo::app::CustomSituation>& fields();
};
