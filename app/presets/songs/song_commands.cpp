/*
 * Implements the song commands: listing, fetching, creating, deleting and importing songs, the
 * editor's choices, and putting a song into a voice graph. The handlers registered at the end
 * obtain the store from process_song_store, call one of the functions above them and turn an error
 * text into a failed reply. Listing, fetching, creating, importing and graph editing call
 * load_user_songs first, so that the user's stored songs can be found in the library. Created and
 * imported songs both end in save_user_song. MIDI import is split into planning, reading and
 * saving so that the reading step, which needs no store, can run on a blocking worker.
 */
#include "app/presets/songs/song_commands.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/base/commands/command_binding.h"
#include "app/presets/songs/song_forms.h"
#include "kivo-base/files.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/unicode.h"
#include "platform/picked_files.h"
#include "platform/registry_store.h"
#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::base::json {
// Maps the song editor's JSON to the spec, for example "tempoBpm" to tempo_bpm. Just melody and
// timbres carry a default, an empty string and an empty list; the other fields have none.
template <>
struct RecordTraits<dsp::SimpleSongSpec> {
  static constexpr std::string_view kName = "SimpleSongSpec";
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse, true};
  static const FieldTable<dsp::SimpleSongSpec>& fields() {
    using S = dsp::SimpleSongSpec;
    // Built on the first call and then shared; the language makes that initialization thread-safe.
    static const FieldTable<S> table{
        field("title", &S::title),
        field("key", &S::key),
        field("scale", &S::scale),
        field("tempoBpm", &S::tempo_bpm),
        field("progression", &S::progression),
        field("arp", &S::arp),
        field("bass", &S::bass),
        field("drums", &S::drums),
        field("melody", &S::melody, std::string()),
        field("timbres", &S::timbres, std::vector<std::string>()),
    };
    return table;
  }
};
}  // namespace kivo::base::json

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

// Marks ids of the user's own songs. Both create_song with a given id and delete_song insist on
// it.
constexpr std::string_view kUserPrefix = "user-";

// Accepts 1 to 64 lower-case letters, digits and hyphens. Dots and slashes are excluded, so an
// accepted id cannot name another folder: "user-a1" passes, "user-../x" does not.
bool is_valid_song_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Shared by the size query and the read, so a file that vanishes between the two gives the same
// kind of message as one that was never there.
std::string midi_read_failure(const std::error_code& error) {
  return "could not read the MIDI file: " + platform::system_error_text(error.value());
}

using Choice = std::pair<std::string_view, std::string_view>;

// Writes one member of an object the caller has already begun, as an array of pairs:
// "arps":[["none","None"],["up-8","Up, eighths"]]. An array, unlike an object, keeps the order of
// the choices.
void write_choices(base::json::TextWriter& out, std::string_view key, std::span<const Choice> choices) {
  out.key(key);
  out.begin_array();
  for (const auto& [id, label] : choices) {
    out.begin_array();
    out.string(id);
    out.string(label);
    out.end_array();
  }
  out.end_array();
}

}  // namespace

// Lets the command layer read the editor's input as an argument; a refused record comes back as
// read_record's own message.
std::expected<SongSpecArg, std::string> SongSpecArg::deserialize(const base::json::Value& value) {
  auto outline = base::json::read_record<dsp::SimpleSongSpec>(value);
  if (!outline) return std::unexpected(std::move(outline.error()));
  return SongSpecArg{std::move(*outline)};
}

std::string list_songs(const SongStore& store) {
  load_user_songs(store);
  return song_list_json(store.library->list());
}

std::expected<std::string, std::string> get_song_document(const SongStore& store, std::string_view id) {
  load_user_songs(store);
  auto song = store.library->get(id);
  if (!song) return std::unexpected(fmt::format("Song not found: {}", id));
  std::string text;
  song->serialize(text);
  return text;
}

// Serves both new and edited songs: without an id it makes a new one, with an id it saves under
// that one. It does not require the id to be in the library already.
std::expected<dsp::SongSummary, std::string> create_song(const SongStore& store, const dsp::SimpleSongSpec& input,
                                                         const std::optional<std::string>& id) {
  load_user_songs(store);
  std::string song_id;
  if (!id) {
    song_id = new_user_song_id();
  } else {
    // The prefix alone would not rule out a bundled song whose id happens to start with "user-",
    // so the library is asked as well.
    if (!id->starts_with(kUserPrefix) || store.library->is_bundled(*id)) {
      return std::unexpected(std::string("Only your own songs can be changed."));
    }
    song_id = *id;
  }
  auto song = dsp::parse_song_editor_text(input, song_id);
  if (!song) return std::unexpected(std::move(song.error()));
  return save_user_song(store, *song);
}

// A malformed id gets the same message as a bundled one. Unlike the other library functions, this
// one does not load the user's songs first, as it needs nothing from their contents.
std::expected<void, std::string> delete_song(const SongStore& store, std::string_view id) {
  // Only an id that passes all three checks ever forms a file path.
  if (store.library->is_bundled(id) || !id.starts_with(kUserPrefix) || !is_valid_song_id(id)) {
    return std::unexpected(std::string("Bundled songs cannot be deleted."));
  }
  return remove_user_song(store, id);
}

std::string song_editor_options_json() {
  // The lengths of these tables are written out by hand. Adding a row without raising the number
  // does not compile, but removing one without lowering it leaves an empty pair that would show up
  // in the JSON.
  static constexpr std::array<Choice, 7> kArps{{{"none", "None"},
                                                {"up-8", "Up, eighths"},
                                                {"up-16", "Up, sixteenths"},
                                                {"updown-16", "Up and down"},
                                                {"up2-16", "Up, two octaves"},
                                                {"random-16", "Random"},
                                                {"stabs", "Chord stabs"}}};
  static constexpr std::array<Choice, 6> kBasses{{{"none", "None"},
                                                  {"root", "Held root"},
                                                  {"root-8", "Root eighths"},
                                                  {"root-fifth", "Root and fifth"},
                                                  {"octave-8", "Octave jumps"},
                                                  {"walk", "Walking"}}};
  static constexpr std::array<Choice, 5> kDrums{
      {{"none", "None"}, {"basic", "Basic beat"}, {"four", "Four on the floor"}, {"half", "Half time"}, {"busy", "Busy"}}};
  // Here the id is the chord sequence itself, so it must stay as written even where the label is
  // shorter: "ii V I I" is shown as "ii V I".
  static constexpr std::array<Choice, 7> kProgressions{{{"I V vi IV", "Pop (I V vi IV)"},
                                                        {"vi IV I V", "Pop minor start (vi IV I V)"},
                                                        {"i VI III VII", "Epic minor (i VI III VII)"},
                                                        {"i iv v i", "Minor (i iv v i)"},
                                                        {"I vi IV V", "Fifties (I vi IV V)"},
                                                        {"ii V I I", "Jazz (ii V I)"},
                                                        {"i VII VI V", "Descending minor (i VII VI V)"}}};
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  write_choices(out, "arps", kArps);
  write_choices(out, "basses", kBasses);
  write_choices(out, "drums", kDrums);
  write_choices(out, "progressions", kProgressions);
  out.key("timbres");
  out.begin_array();
  // Timbres and layers are plain names without labels, taken from the dsp tables, so a name added
  // there appears here without a change.
  for (const std::string_view name : dsp::kTimbreNames) out.string(name);
  out.end_array();
  out.key("layers");
  out.begin_array();
  for (const std::string_view name : dsp::kSongLayerNames) out.string(name);
  out.end_array();
  out.end_object();
  return out.take();
}

// Looks at the size and the name, not at the contents, so an oversized file is refused before any
// of it is read. The plan carries all that read_midi_song needs besides the path.
std::expected<MidiImportPlan, std::string> plan_midi_import(const fs::path& path, const std::optional<std::string>& title) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::unexpected(midi_read_failure(error));
  // A file of exactly the limit is accepted.
  if (size > kMaxMidiFileBytes) return std::unexpected(std::string("This MIDI file is too large (2 MB at most)."));
  MidiImportPlan plan;
  if (title) {
    // A given title is used as it is, even when empty; the file name is a fallback for a missing
    // title only.
    plan.title = *title;
  } else if (const fs::path name = path.filename(); !name.empty()) {
    // "My.Tune.mid" gives "My.Tune", as stem drops just the last extension. File names may hold
    // arbitrary bytes, while the title must be valid UTF-8 to go into JSON.
    plan.title = base::unicode::to_valid_utf8(name.stem().native());
  }
  plan.id = new_user_song_id();
  return plan;
}

// Touches no store or library, which is what allows the import command to run it on a worker
// thread.
std::expected<dsp::SongDocument, std::string> read_midi_song(const fs::path& path, const MidiImportPlan& plan) {
  // One byte over the limit, so a file that grew since its size was read reaches the converter's
  // own refusal.
  auto bytes = base::read_file_capped(path, kMaxMidiFileBytes + 1);
  if (!bytes) {
    // Three cases: a system error is worded like a failed size query, an oversized file like the
    // refusal in plan_midi_import, and anything else uses the reader's own text.
    if (const auto* io = std::get_if<base::CappedReadError::Io>(&bytes.error().kind)) return std::unexpected(midi_read_failure(io->error));
    if (std::holds_alternative<base::CappedReadError::TooLarge>(bytes.error().kind)) {
      return std::unexpected(std::string("This MIDI file is too large (2 MB at most)."));
    }
    return std::unexpected("could not read the MIDI file: " + bytes.error().text());
  }
  return dsp::SongDocument::from_midi(*bytes, plan.id, plan.title);
}

// Does the whole import in the calling thread. The import_midi_song command runs the same steps
// but moves the read to a worker, so a change to their order belongs in both places.
std::expected<dsp::SongSummary, std::string> import_midi_song(const SongStore& store, const fs::path& path,
                                                              const std::optional<std::string>& title) {
  load_user_songs(store);
  auto plan = plan_midi_import(path, title);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto song = read_midi_song(path, *plan);
  if (!song) return std::unexpected(std::move(song.error()));
  return save_user_song(store, *song);
}

// Makes song_id the selected song of every song source in a voice graph and returns the edited
// document; nothing is saved. Song lists, embedded songs and macros are changed together because
// they depend on the same list and position.
std::expected<base::json::Value, std::string> graph_document_use_song(const SongStore& store,
                                                                      const base::json::Value& document,
                                                                      std::string_view song_id) {
  load_user_songs(store);
  auto preset = dsp::DspPresetDocumentV2::deserialize(document);
  if (!preset) return std::unexpected("invalid voice graph: " + preset.error());
  auto chosen = store.library->get(song_id);
  if (!chosen) return std::unexpected(fmt::format("Song not found: {}", song_id));
  const bool chosen_is_bundled = store.library->is_bundled(song_id);

  // Filled at the first song source and then reused, so all song sources end up with the same list
  // and index. If it is still empty after the loop, the graph has no song source.
  std::optional<std::vector<std::string>> list;
  std::size_t position = 0;
  for (dsp::GraphNode& node : preset->graph.nodes) {
    auto* source = std::get_if<dsp::GraphNode::Source>(&node.node);
    if (source == nullptr || source->type != "song") continue;
    // Params that are null or of another type are replaced, as the assignments by key below need
    // an object.
    if (!source->params.is_object()) source->params = base::json::Value::object();
    if (!list) {
      std::vector<std::string> ids;
      const auto songs = source->params.find("songs");
      if (songs != source->params.end() && songs->is_array()) {
        for (const base::json::Value& element : *songs) {
          if (!element.is_string()) continue;
          const std::string& id = element.get_ref<const std::string&>();
          // Keeps bundled songs and the chosen one. Other ids, such as a user song picked earlier,
          // are dropped from the list.
          if (store.library->is_bundled(id) || id == song_id) ids.push_back(id);
        }
      }
      if (std::find(ids.begin(), ids.end(), song_id) == ids.end()) {
        // A list of 16 without the chosen song loses its last id, so the chosen one lands at index
        // 15 and the length stays 16. A list of 15 simply grows to 16.
        if (ids.size() > 15) ids.pop_back();
        ids.emplace_back(song_id);
      }
      // A song that was already listed keeps its place: choosing "b" from "a", "b", "c" gives 1.
      position = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), song_id) - ids.begin());
      list = std::move(ids);
    }
    base::json::Value songs = base::json::Value::array();
    for (const std::string& id : *list) songs.push_back(id);
    source->params["songs"] = std::move(songs);
    source->params["song"] = static_cast<double>(position);
    source->params["variation"] = 0.0;
  }
  if (!list) return std::unexpected(std::string("This voice has no song layers."));

  std::vector<dsp::SongDocument> embedded;
  for (dsp::SongDocument& song : preset->songs) {
    // Embedded songs that are no longer listed are dropped. An older copy of the chosen song is
    // left out too, so it cannot stand beside the one added below.
    if (song.id != song_id && std::find(list->begin(), list->end(), song.id) != list->end()) {
      embedded.push_back(std::move(song));
    }
  }
  // A user's song is embedded in the document itself, while a bundled one is referred to by id
  // alone. A document that gains a song this way is marked as at least version 3; a higher version
  // is kept.
  if (!chosen_is_bundled) {
    embedded.push_back(std::move(*chosen));
    if (preset->schema_version <= 2) preset->schema_version = 3;
  }
  preset->songs = std::move(embedded);

  if (preset->control) {
    const std::size_t n = list->size();
    // The highest list index, but at least 1, so a single song yields neither an empty target
    // range nor a division by zero.
    const double top = static_cast<double>(std::max<std::size_t>(n, 2) - 1);
    for (dsp::control::Macro& macro : preset->control->macros) {
      if (macro.id == "song") {
        for (dsp::control::MacroTarget& target : macro.targets) {
          target.min = 0.0;
          target.max = top;
        }
        // The default is the position as a fraction of the range: with 4 songs and position 2, the
        // targets run from 0 to 3 and the default is 2/3, which corresponds to index 2.
        macro.default_value = n >= 2 ? static_cast<double>(position) / top : 0.0;
      } else if (macro.id == "variation") {
        macro.default_value = 0.0;
      }
    }
  }
  // The edits above made the old hash stale. It is cleared before validation and not computed
  // again, so the returned document carries none.
  preset->content_hash.reset();
  if (auto valid = dsp::validate_dsp_preset_v2(*preset); !valid) return std::unexpected(std::move(valid.error().message));
  return preset->to_value();
}

// In each binding the State and Arg entries after the handler supply its parameters in the same
// order, so the two must be changed together.
void register_songs_commands(commands::CommandRegistry& registry) {
  using commands::Arg;
  using commands::OptionalArg;
  using commands::Reply;
  using commands::State;
  registry.bind("list_songs", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "list_songs", context, std::move(call),
        [](platform::Paths& paths) -> commands::Outcome { return Reply::text(list_songs(process_song_store(paths))); },
        State<platform::Paths>{"app"});
  });
  registry.bind("get_song_document", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_song_document", context, std::move(call),
        [](platform::Paths& paths, std::string id) -> commands::Outcome {
          auto text = get_song_document(process_song_store(paths), id);
          if (!text) return commands::fail(text.error());
          return Reply::text(std::move(*text));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"id"});
  });
  registry.bind("create_song", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "create_song", context, std::move(call),
        [](platform::Paths& paths, SongSpecArg arg, std::optional<std::string> id) -> commands::Outcome {
          auto entry = create_song(process_song_store(paths), arg.song, id);
          if (!entry) return commands::fail(entry.error());
          return Reply::text(song_list_entry_json(*entry));
        },
        // The song editor's input comes under the argument name the binding list gives the command.
        State<platform::Paths>{"app"}, Arg<SongSpecArg>{"spec"}, OptionalArg<std::string>{"id"});
  });
  registry.bind("delete_song", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "delete_song", context, std::move(call),
        [](platform::Paths& paths, std::string id) -> commands::Outcome {
          auto removed = delete_song(process_song_store(paths), id);
          if (!removed) return commands::fail(removed.error());
          return Reply();
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"id"});
  });
  // Takes no State, since the choices depend on neither the store nor the paths.
  registry.bind("song_editor_options", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "song_editor_options", context, std::move(call),
        []() -> commands::Outcome { return Reply::text(song_editor_options_json()); });
  });
  registry.bind("import_midi_song", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task(
        "import_midi_song", context, std::move(call),
        [](commands::TaskReply reply, platform::Paths& paths, std::string path, std::optional<std::string> title) {
          // Only a file the user chose in the file dialog: the page must not pick what is read.
          if (!platform::was_picked(path, platform::PickedFor::kReading)) {
            return reply(commands::fail("Failed to import the song: choose the MIDI file in the file dialog"));
          }
          SongStore store = process_song_store(paths);
          load_user_songs(store);
          // Planning happens before the job starts, so an unreadable or oversized file is answered
          // without occupying a worker.
          auto plan = plan_midi_import(path, title);
          if (!plan) return reply(commands::fail(plan.error()));
          // The worker outlives this handler, so it owns copies of the path and the plan; the
          // completion likewise holds its own reply and store.
          reply.runtime().spawn_blocking(
              [path = fs::path(path), plan = *plan] { return read_midi_song(path, plan); },
              [reply, store](std::expected<std::expected<dsp::SongDocument, std::string>, base::JobEnded> read) {
                // Two layers of failure: the outer one means the job ended without a result, the
                // inner one that the MIDI file could not be read or converted. Only when both are
                // past is the song saved.
                if (!read) return reply(commands::fail(read.error().message));
                if (!*read) return reply(commands::fail(read->error()));
                auto entry = save_user_song(store, **read);
                if (!entry) return reply(commands::fail(entry.error()));
                reply(Reply::text(song_list_entry_json(*entry)));
              });
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"path"}, OptionalArg<std::string>{"title"});
  });
  registry.bind("graph_document_use_song", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "graph_document_use_song", context, std::move(call),
        [](platform::Paths& paths, base::json::Value document, std::string song_id) -> commands::Outcome {
          auto changed = graph_document_use_song(process_song_store(paths), document, song_id);
          if (!changed) return commands::fail(changed.error());
          return Reply(std::move(*changed));
        },
        State<platform::Paths>{"app"}, Arg<base::json::Value>{"document"}, Arg<std::string>{"songId"});
  });
}

}  // namespace kivo::app
