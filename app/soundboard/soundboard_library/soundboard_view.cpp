/*
 * Merges the built-in catalogue with the library document in two ways: into a flat SoundLibrary
 * whose sounds carry a board name, and into a LibraryView whose boards, sounds and placements
 * refer to each other by id. Both merges share the hidden-sound test, the override lookup and the
 * ordering of user boards, so a change to one of those helpers shows in both. The loaders call a
 * build function inside the callback they give to read_library, on that transaction's catalogue
 * and document. The build functions leave their inputs unchanged, while ensure_builtin_placements
 * and normalize_orders edit the document they are given. The OrderedRecord tables tie the view's
 * members to the JSON keys of the reply.
 */
#include "app/soundboard/soundboard_library/soundboard_view.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/soundboard/soundboard_library/json_form.h"
#include "app/soundboard/soundboard_library/library_loading.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app {
namespace {

// The vector keeps the order of insertion and becomes the resolved board list, while the maps look
// up either way. Emplace keeps an entry that is already there, so callers test a name before they
// add it; otherwise the vector would list it twice while the maps kept the first.
struct BoardNames {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::string> name_by_id;
  std::unordered_map<std::string, std::string> id_by_name;

  void add(std::string id, std::string name) {
    // The copies come first and the moves last, because each line still reads strings that the
    // final one gives away.
    names.push_back(name);
    name_by_id.emplace(id, name);
    id_by_name.emplace(std::move(name), std::move(id));
  }
};

// The pointers refer into the caller's vector, so the result holds only while that vector stays
// unchanged. Boards with equal order keep their document order.
std::vector<const BoardRecord*> boards_by_order(const std::vector<BoardRecord>& boards) {
  std::vector<const BoardRecord*> sorted;
  sorted.reserve(boards.size());
  for (const BoardRecord& board : boards) sorted.push_back(&board);
  std::stable_sort(sorted.begin(), sorted.end(), [](const BoardRecord* a, const BoardRecord* b) { return a->order < b->order; });
  return sorted;
}

// The default board comes first, then catalogue boards, then user boards by order, and the first
// to claim a name wins. With two user boards named "Fun" at orders 0 and 1, the second is left
// out, id included, so a placement on it finds no name in build_soundboard_view.
BoardNames board_names(const SoundLibrary& catalogue, const SoundboardOverlayV2& document) {
  BoardNames boards;
  boards.add(std::string(kDefaultBoardId), std::string(kDefaultBoardName));
  for (const std::string& name : catalogue.boards) {
    if (name == kDefaultBoardName || boards.id_by_name.contains(name)) continue;
    boards.add(catalogue_board_id(name), name);
  }
  for (const BoardRecord* board : boards_by_order(document.user_boards)) {
    if (boards.id_by_name.contains(board->name)) continue;
    boards.add(board->id, board->name);
  }
  return boards;
}

// Both merges filter through this test, so a hidden sound leaves both forms alike, and
// build_library_view then drops its placements too.
bool is_listed_builtin(const SoundInfo& sound, const SoundboardOverlayV2& document) {
  return sound.pool_only || !document.hidden_bundled_sound_ids.contains(sound.id);
}

// The pointer refers into the document and is null when the sound has no override, which
// apply_sound_override accepts.
const SoundOverride* override_of(const SoundboardOverlayV2& document, const std::string& id) {
  const auto found = document.bundled_overrides.find(id);
  return found == document.bundled_overrides.end() ? nullptr : &found->second;
}

// Putting the board before the order groups each board's placements together, which lets the
// callers treat a board as one run. The id settles equal orders, so the result does not hang on
// the document's sequence.
bool placement_less(const SoundPlacement& a, const SoundPlacement& b) {
  return std::tie(a.board_id, a.order, a.id) < std::tie(b.board_id, b.order, b.id);
}

// Serves SoundInfo and SoundRecord alike by reading only members that both have. The path is
// passed separately because one calls it path and the other relative_path.
template <class Sound>
LibrarySoundView sound_view(const Sound& sound, std::string path, std::string source, bool missing) {
  return LibrarySoundView{
      .pool_only = sound.pool_only,
      .id = sound.id,
      .name = sound.name,
      .path = std::move(path),
      .icon = sound.icon,
      .category = sound.category,
      .tags = sound.tags,
      .color = sound.color,
      .source = std::move(source),
      .missing = missing,
  };
}

}  // namespace

// The table is built on the first call and shared by later ones. Key and member name are set apart
// here, as in poolOnly and pool_only, so renaming a member need not change the reply, while
// changing a key does.
template <>
struct OrderedRecord<LibrarySoundView> {
  static const OrderedTable<LibrarySoundView>& table() {
    static const OrderedTable<LibrarySoundView> t{
        reply_member("poolOnly", &LibrarySoundView::pool_only), reply_member("id", &LibrarySoundView::id),
        reply_member("name", &LibrarySoundView::name),          reply_member("path", &LibrarySoundView::path),
        reply_member("icon", &LibrarySoundView::icon),          reply_member("category", &LibrarySoundView::category),
        reply_member("tags", &LibrarySoundView::tags),          reply_member("color", &LibrarySoundView::color),
        reply_member("source", &LibrarySoundView::source),      reply_member("missing", &LibrarySoundView::missing),
    };
    return t;
  }
};

// The key is "mutable" but the member is is_mutable, since the bare word is a C++ keyword.
template <>
struct OrderedRecord<LibraryBoardView> {
  static const OrderedTable<LibraryBoardView>& table() {
    static const OrderedTable<LibraryBoardView> t{
        reply_member("id", &LibraryBoardView::id),       reply_member("name", &LibraryBoardView::name),
        reply_member("kind", &LibraryBoardView::kind),   reply_member("order", &LibraryBoardView::order),
        reply_member("mutable", &LibraryBoardView::is_mutable),
    };
    return t;
  }
};

template <>
struct OrderedRecord<LibraryPlacementView> {
  static const OrderedTable<LibraryPlacementView>& table() {
    static const OrderedTable<LibraryPlacementView> t{
        reply_member("id", &LibraryPlacementView::id),
        reply_member("soundId", &LibraryPlacementView::sound_id),
        reply_member("boardId", &LibraryPlacementView::board_id),
        reply_member("order", &LibraryPlacementView::order),
    };
    return t;
  }
};

// These specialisations stand ahead of library_view_json because C++ wants an explicit
// specialisation declared before the first use that would instantiate the general template.
template <>
struct OrderedRecord<LibraryView> {
  static const OrderedTable<LibraryView>& table() {
    static const OrderedTable<LibraryView> t{
        reply_member("sounds", &LibraryView::sounds),
        reply_member("boards", &LibraryView::boards),
        reply_member("placements", &LibraryView::placements),
    };
    return t;
  }
};

// Board listing and ensure_builtin_placements both take their ids from here. They have to agree,
// as build_library_view drops a placement whose board id is not listed.
std::string catalogue_board_id(std::string_view name) {
  return name == kDefaultBoardName ? std::string(kDefaultBoardId) : derive_stable_id("bundled-board", name);
}

// Works on a copy, and a field that the override leaves out keeps its built-in value. The id,
// path, board and pool-only flag come from the built-in sound in every case.
SoundInfo apply_sound_override(const SoundInfo& builtin, const SoundOverride* override_entry) {
  SoundInfo resolved = builtin;
  if (override_entry == nullptr) return resolved;
  if (override_entry->name) resolved.name = *override_entry->name;
  if (override_entry->icon) resolved.icon = *override_entry->icon;
  if (override_entry->category) resolved.category = *override_entry->category;
  if (override_entry->tags) resolved.tags = *override_entry->tags;
  if (override_entry->color) resolved.color = *override_entry->color;  // a cleared colour holds none
  return resolved;
}

SoundLibrary build_soundboard_view(const SoundLibrary& catalogue, const SoundboardOverlayV2& document) {
  BoardNames boards = board_names(catalogue, document);

  std::vector<const SoundPlacement*> placements;
  placements.reserve(document.placements.size());
  for (const SoundPlacement& placement : document.placements) placements.push_back(&placement);
  std::stable_sort(placements.begin(), placements.end(),
                   [](const SoundPlacement* a, const SoundPlacement* b) { return a->order < b->order; });
  // Emplace ignores a key it already holds, so the first placement in sorted order wins across all
  // boards: a sound at order 3 on board A and order 1 on board B resolves to B. The keys view
  // strings inside the document, which outlives this map.
  std::unordered_map<std::string_view, const SoundPlacement*> first_placement;
  for (const SoundPlacement* placement : placements) first_placement.emplace(placement->sound_id, placement);

  // The fallback serves two cases: a sound without a placement, and one whose first placement
  // names a board that board_names left out. Later placements are not tried in the second case.
  const auto board_of = [&](const std::string& sound_id, const std::string& fallback) {
    const auto placed = first_placement.find(sound_id);
    if (placed == first_placement.end()) return fallback;
    const auto name = boards.name_by_id.find(placed->second->board_id);
    return name == boards.name_by_id.end() ? fallback : name->second;
  };

  SoundLibrary resolved;
  for (const SoundInfo& builtin : catalogue.sounds) {
    if (!is_listed_builtin(builtin, document)) continue;
    SoundInfo sound = apply_sound_override(builtin, override_of(document, builtin.id));
    sound.board = board_of(builtin.id, builtin.board);
    resolved.sounds.push_back(std::move(sound));
  }
  // These records have no catalogue board to fall back on, so an unplaced one goes to the default
  // board.
  for (const auto* list : {&document.user_sounds, &document.community_sounds}) {
    for (const SoundRecord& record : *list) {
      resolved.sounds.push_back(SoundInfo{
          .pool_only = record.pool_only,
          .id = record.id,
          .name = record.name,
          .path = record.relative_path,
          .icon = record.icon,
          .category = record.category,
          .board = board_of(record.id, std::string(kDefaultBoardName)),
          .tags = record.tags,
          .color = record.color,
      });
    }
  }
  resolved.boards = std::move(boards.names);
  return resolved;
}

// New placements are numbered from the count of those already on the board, which appends them
// when the orders run from 0 without gaps: after orders 0 and 1 the next gets 2.
void ensure_builtin_placements(const std::vector<SoundInfo>& catalogue_sounds, SoundboardOverlayV2& document) {
  std::unordered_set<std::string> placed;
  std::unordered_map<std::string, std::uint32_t> per_board;
  for (const SoundPlacement& placement : document.placements) {
    placed.insert(placement.sound_id);
    ++per_board[placement.board_id];
  }
  for (const SoundInfo& sound : catalogue_sounds) {
    // A placement on any board counts, so a built-in sound that the user moved elsewhere is not
    // put back on its catalogue board.
    if (sound.pool_only || placed.contains(sound.id)) continue;
    std::string board_id = catalogue_board_id(sound.board);
    std::uint32_t& count = per_board[board_id];
    // The zero byte keeps the two ids apart, so that "ab" with "c" and "a" with "bc" give
    // different inputs. It is built as a one-character string because appending the literal "\0"
    // would add nothing.
    document.placements.push_back(SoundPlacement{
        .id = derive_stable_id("placement", sound.id + std::string(1, '\0') + board_id),
        .sound_id = sound.id,
        .board_id = board_id,
        .order = count++,
    });
    // Marks the sound at once, so a catalogue that repeats an id still gets one placement for it.
    placed.insert(sound.id);
  }
}

// Closes gaps and settles duplicates: user boards with orders 2, 5 and 5 become 0, 1 and 2, the
// equal ones in document order. Both vectors are reordered in place, so a pointer taken into them
// earlier may then refer to another record.
void normalize_orders(SoundboardOverlayV2& document) {
  std::stable_sort(document.user_boards.begin(), document.user_boards.end(),
                   [](const BoardRecord& a, const BoardRecord& b) { return a.order < b.order; });
  for (std::size_t i = 0; i < document.user_boards.size(); ++i) {
    document.user_boards[i].order = static_cast<std::uint32_t>(i);
  }
  // Sorting has to come before numbering, because each board's counter follows the vector. Orders
  // 4 and 9 on one board and 7 on another become 0 and 1, and 0.
  std::sort(document.placements.begin(), document.placements.end(), placement_less);
  std::unordered_map<std::string, std::uint32_t> next;
  for (SoundPlacement& placement : document.placements) {
    std::uint32_t& counter = next[placement.board_id];
    placement.order = counter;
    // The counter stays at its maximum instead of wrapping to 0, which would put later placements
    // ahead of the first.
    if (counter != UINT32_MAX) ++counter;
  }
}

// Lists boards, then sounds, then placements, because the last step keeps only rows whose sound
// and board the first two have listed.
base::Result<LibraryView> build_library_view(const SoundboardLibraryPaths& locations, const SoundLibrary& catalogue,
                                             const SoundboardOverlayV2& document) {
  LibraryView view;
  std::unordered_set<std::string> listed_names;
  // The order is the number of boards listed so far, not the stored one, so the default board gets
  // 0 and the next gets 1. The name is recorded before it is moved away.
  const auto add_board = [&](std::string id, std::string name, std::string kind, bool is_mutable) {
    listed_names.insert(name);
    view.boards.push_back(LibraryBoardView{.id = std::move(id),
                                           .name = std::move(name),
                                           .kind = std::move(kind),
                                           .order = static_cast<std::uint32_t>(view.boards.size()),
                                           .is_mutable = is_mutable});
  };
  add_board(std::string(kDefaultBoardId), std::string(kDefaultBoardName), "system", false);
  for (const std::string& name : catalogue.boards) {
    if (name == kDefaultBoardName || listed_names.contains(name)) continue;
    add_board(catalogue_board_id(name), name, "bundled", false);
  }
  // Unlike board_names, this lists a user board even when its name is taken, so it stays reachable
  // by its id.
  for (const BoardRecord* board : boards_by_order(document.user_boards)) add_board(board->id, board->name, "user", true);

  // An error from the path check ends the whole build, whereas a file that is merely absent comes
  // back as an empty optional and only sets the flag.
  const auto is_missing = [](const std::filesystem::path& root, const std::string& path) -> base::Result<bool> {
    auto file = resolve_library_sound_path(root, path);
    if (!file) return std::unexpected(std::move(file.error()));
    return !file->has_value();
  };
  for (const SoundInfo& builtin : catalogue.sounds) {
    if (!is_listed_builtin(builtin, document)) continue;
    const SoundInfo sound = apply_sound_override(builtin, override_of(document, builtin.id));
    auto missing = is_missing(locations.bundled_dir, sound.path);
    if (!missing) return std::unexpected(std::move(missing.error()));
    view.sounds.push_back(sound_view(sound, sound.path, "bundled", *missing));
  }
  for (const auto* list : {&document.user_sounds, &document.community_sounds}) {
    for (const SoundRecord& record : *list) {
      auto missing = is_missing(locations.user_dir, record.relative_path);
      if (!missing) return std::unexpected(std::move(missing.error()));
      view.sounds.push_back(
          sound_view(record, record.relative_path, std::string(sound_source_kind(record.source)), *missing));
    }
  }

  // These sets view strings owned by view.sounds and view.boards, so both vectors must be complete
  // by now: growing one could move its strings and leave the views dangling. Pool-only sounds are
  // left out, which keeps their placements out of the view.
  std::unordered_set<std::string_view> placeable_sounds;
  for (const LibrarySoundView& sound : view.sounds) {
    if (!sound.pool_only) placeable_sounds.insert(sound.id);
  }
  std::unordered_set<std::string_view> board_ids;
  for (const LibraryBoardView& board : view.boards) board_ids.insert(board.id);
  std::vector<SoundPlacement> placements;
  for (const SoundPlacement& placement : document.placements) {
    if (placeable_sounds.contains(placement.sound_id) && board_ids.contains(placement.board_id)) placements.push_back(placement);
  }
  // Sorted for display only; the stored orders go out as they are, without renumbering.
  std::sort(placements.begin(), placements.end(), placement_less);
  for (SoundPlacement& placement : placements) {
    view.placements.push_back(LibraryPlacementView{.id = std::move(placement.id),
                                                   .sound_id = std::move(placement.sound_id),
                                                   .board_id = std::move(placement.board_id),
                                                   .order = placement.order});
  }
  return view;
}

// No placements need adding here, since build_soundboard_view falls back on a sound's catalogue
// board when it has none.
base::Result<SoundLibrary> load_soundboard_view(const platform::Paths& paths) {
  return read_library(paths, [](LibraryTransaction& transaction) -> base::Result<SoundLibrary> {
    return build_soundboard_view(transaction.catalogue, transaction.loaded.document);
  });
}

// The placements are added before the build because build_library_view reports only those the
// document holds.
base::Result<LibraryView> load_library_view(const platform::Paths& paths) {
  return read_library(paths, [](LibraryTransaction& transaction) -> base::Result<LibraryView> {
    ensure_builtin_placements(transaction.catalogue.sounds, transaction.loaded.document);
    return build_library_view(transaction.locations, transaction.catalogue, transaction.loaded.document);
  });
}

// A file in the user folder hides a built-in one with the same relative path. An absent file moves
// the search to the next folder, but an error from the path check ends it.
base::Result<std::filesystem::path> resolve_sound_file(const platform::Paths& paths, std::string_view relative_path) {
  auto locations = soundboard_library_paths(paths);
  if (!locations) return std::unexpected(std::move(locations.error()));
  for (const std::filesystem::path* root : {&locations->user_dir, &locations->bundled_dir}) {
    auto file = resolve_library_sound_path(*root, relative_path);
    if (!file) return std::unexpected(std::move(file.error()));
    if (*file) return std::move(**file);
  }
  return base::fail("Sound file is missing from the local library");
}

// Copying the hash map into a std::map gives callers the ids in sorted order.
std::map<std::string, std::string> board_name_map(const SoundLibrary& catalogue, const SoundboardOverlayV2& document) {
  const BoardNames boards = board_names(catalogue, document);
  return std::map<std::string, std::string>(boards.name_by_id.begin(), boards.name_by_id.end());
}

std::string library_view_json(const LibraryView& view) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  write_record_json(out, view);
  return out.take();
}

commands::Outcome reply_with_library_view(const base::Result<LibraryView>& view) {
  if (!view) return commands::fail(view.error().text());
  return commands::Reply::text(library_view_json(*view));
}

}  // namespace kivo::app
