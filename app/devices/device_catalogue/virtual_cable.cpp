/*
 * Recognises virtual cables among the discovered endpoints, joins the render and capture side of
 * each into a candidate, and matches the candidates against the saved choice. An endpoint is first
 * given a provider kind, then grouped by kind, adapter path and a key derived from its name; two
 * later passes join sides whose names gave different keys. Router endpoints bypass the grouping
 * and share one candidate. Statuses and the selection are settled last, with at most one candidate
 * left selected. The rest writes the inventory as JSON and reads a saved endpoint reference back.
 */
#include "app/devices/device_catalogue/virtual_cable.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <utility>

#include "kivo-base/json_text_writer.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

struct CatalogueRow {
  std::string_view provider_id;
  std::string_view provider_name;
  std::string_view topology;
  bool recommended;
  std::optional<std::string_view> download_url;
  std::string_view vendor_url;
};

// Indexed by CableProviderKind.
constexpr std::array<CatalogueRow, 7> kCatalogue{{
    {"vb_audio_cable", "VB-Cable", "paired_cable", true,
     "https://download.vb-audio.com/Download_CABLE/VBCABLE_Driver_Pack45.zip", "https://vb-audio.com/Cable/"},
    {"vac_varnek", "Virtual Audio Cable", "paired_cable", false, "https://software.muzychenko.net/freeware/vac471lite.zip",
     "https://vac.muzychenko.net/en/download.htm"},
    {"generic_compatible", "Voicemeeter", "matrix_router", false, std::nullopt, "https://vb-audio.com/Voicemeeter/"},
    {"blackhole", "BlackHole", "paired_cable", true, "https://existential.audio/downloads/BlackHole2ch-0.7.1.pkg",
     "https://github.com/ExistentialAudio/BlackHole"},
    {"loopback", "Loopback", "paired_cable", false, std::nullopt, "https://rogueamoeba.com/loopback/"},
    {"soundflower", "Soundflower", "paired_cable", false, std::nullopt, "https://github.com/mattingalls/Soundflower"},
    {"linux_kivo_daze_sink", "Kivo Daze virtual microphone", "paired_cable", true, std::nullopt,
     "https://docs.pipewire.org/pipewire/page_pulse_module_null_sink.html"},
}};

// The enum value is used directly as the index, so a new kind needs its row at the same position
// and a larger array size.
const CatalogueRow& row(CableProviderKind kind) { return kCatalogue[static_cast<std::size_t>(kind)]; }

std::string lower(std::string_view text) { return base::unicode::to_lower_full(text); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// `part` must not be empty, or the search would match at the same place forever. The search
// resumes at the erase position and does not look back, so removing "ab" from "aabb" leaves "ab".
void remove_all(std::string& text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// Rejoins the pieces with single spaces, so that the gaps left by removed words do not make two
// keys differ.
std::string join_words(std::string_view text) {
  std::string out;
  for (std::string_view piece : base::unicode::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

CableEndpoint endpoint_of(const EndpointIdentity& identity) {
  return {identity.id, identity.name, identity.is_active, identity.has_stream_format};
}

// Identifies one cable: endpoints that agree on all three parts land in the same group. Endpoints
// without an adapter path compare equal on that part, so kind and pair key alone decide for them.
struct GroupKey {
  CableProviderKind kind;
  std::optional<std::string> path;
  std::string pair_key;

  friend bool operator<(const GroupKey& a, const GroupKey& b) {
    return std::tie(a.kind, a.path, a.pair_key) < std::tie(b.kind, b.path, b.pair_key);
  }
};

// The best endpoint seen so far for each direction of one key; a side stays empty until an
// endpoint of that direction turns up.
struct Group {
  std::optional<CableEndpoint> render;
  std::optional<CableEndpoint> capture;
};

// The first check that applies decides, so a missing side hides a disabled one, and a disabled one
// hides a missing format. An inactive render side with a capture side that lacks a format gives
// "degraded_disabled". Being selected matters only once both sides are usable.
std::string status_of(const std::optional<CableEndpoint>& render, const std::optional<CableEndpoint>& capture,
                      bool selected) {
  if (!render || !capture) return "degraded_endpoint_missing";
  if (!render->active || !capture->active) return "degraded_disabled";
  if (!render->format_available || !capture->format_available) return "degraded_open_failed";
  return selected ? "ready_selected" : "ready_unselected";
}

bool ready(std::string_view status) { return status == "ready_selected" || status == "ready_unselected"; }

// Active first, format available first, then name, then id (a stable sort keeps insertion order).
void sort_router_list(std::vector<CableEndpoint>& list) {
  std::stable_sort(list.begin(), list.end(), [](const CableEndpoint& a, const CableEndpoint& b) {
    // False orders before true, so negating the flags brings the usable endpoints to the front.
    return std::make_tuple(!a.active, !a.format_available, std::string_view(a.name), std::string_view(a.id)) <
           std::make_tuple(!b.active, !b.format_available, std::string_view(b.name), std::string_view(b.id));
  });
}

// Tries the saved id, then the saved name, then the first usable endpoint, then simply the first
// one. A saved endpoint wins even when it is inactive, so the status reports its condition instead
// of another endpoint silently taking its place. The last two rules depend on list order, so the
// list must already be sorted. Only an empty list gives no result.
std::optional<CableEndpoint> router_pick(const std::vector<CableEndpoint>& list, const std::optional<std::string>& id,
                                         const std::optional<std::string>& name) {
  for (const auto& e : list) {
    if (id && e.id == *id) return e;
  }
  if (name) {
    for (const auto& e : list) {
      if (e.name == *name) return e;
    }
  }
  for (const auto& e : list) {
    if (e.active && e.format_available) return e;
  }
  if (!list.empty()) return list.front();
  return std::nullopt;
}

void write_optional(base::json::TextWriter& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void write_endpoint(base::json::TextWriter& out, const CableEndpoint& e) {
  out.begin_object();
  out.key("id");
  out.string(e.id);
  out.key("name");
  out.string(e.name);
  out.key("active");
  out.boolean(e.active);
  out.key("formatAvailable");
  out.boolean(e.format_available);
  out.end_object();
}

void write_endpoint(base::json::TextWriter& out, const std::optional<CableEndpoint>& e) {
  if (e) {
    write_endpoint(out, *e);
  } else {
    out.null();
  }
}

void write_endpoints(base::json::TextWriter& out, const std::vector<CableEndpoint>& list) {
  out.begin_array();
  for (const auto& e : list) write_endpoint(out, e);
  out.end_array();
}

std::optional<std::string> to_optional(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Takes its texts from the same table row as the candidates, so both describe the provider alike.
VirtualCableSetupOption kivo_cable_setup_option() {
  const CatalogueRow& r = row(CableProviderKind::LinuxKivoDazeSink);
  return {std::string(r.provider_id), std::string(r.provider_name), r.recommended, to_optional(r.download_url),
          std::string(r.vendor_url), "open_source", "in_app", std::string("install_vb_cable")};
}

}  // namespace

std::string_view provider_id(CableProviderKind kind) { return row(kind).provider_id; }

// Goes from exact ids to looser text matches and stops at the first hit. The two ids of the own
// cable count only in their own direction.
std::optional<CableProviderKind> cable_provider_for_endpoint(const EndpointIdentity& identity) {
  if (!identity.is_capture && identity.id == kKivoCableSinkId) return CableProviderKind::LinuxKivoDazeSink;
  if (identity.is_capture && identity.id == kKivoCableSourceId) return CableProviderKind::LinuxKivoDazeSink;
  // PulseAudio gives every sink a monitor source with this suffix. Without this check, the monitor
  // of a cable's sink could pass for a capture side through its description. The test for the own
  // source id has to stay above this line so that the suffix cannot exclude it.
  if (identity.is_capture && identity.id.ends_with(".monitor")) return std::nullopt;
  // Manufacturer, driver and service are searched along with the name, so a device whose name says
  // nothing can still be recognised by its driver.
  std::string joined = identity.name;
  for (const auto* part : {&identity.manufacturer, &identity.driver_provider, &identity.service}) {
    if (*part) joined += " " + **part;
  }
  const std::string text = lower(joined);
  // Must come before the "vb-audio" test, because a name can hold both: "VoiceMeeter Input
  // (VB-Audio VoiceMeeter VAIO)" would otherwise be taken for a paired cable.
  if (contains(text, "voicemeeter")) return CableProviderKind::GenericCompatible;
  if (contains(text, "vb-audio") || contains(text, "vbaudio")) return CableProviderKind::VbAudioCable;
  if (contains(text, "varnek") || contains(text, "vrtaucbl") || contains(text, "virtual audio cable")) {
    return CableProviderKind::VacVarnek;
  }
  return classify_cable_endpoint_name(identity.name);
}

// Reduces the names of both sides of a cable to one common text. "CABLE Input (VB-Audio Virtual
// Cable)" loses " input", "vb-audio", "virtual" and its brackets and becomes "cable cable", and so
// does "CABLE Output (VB-Audio Virtual Cable)".
std::string cable_pair_key(CableProviderKind kind, std::string_view name) {
  // The own cable is known by its ids, so a constant key pairs its two sides whatever they are
  // called.
  if (kind == CableProviderKind::LinuxKivoDazeSink) return std::string(kKivoCableSinkId);
  std::string text = lower(name);
  if (kind == CableProviderKind::VbAudioCable || kind == CableProviderKind::GenericCompatible) {
    remove_all(text, " input");
    remove_all(text, " output");
    remove_all(text, "vb-audio");
    remove_all(text, "virtual");
    std::replace(text.begin(), text.end(), '(', ' ');
    std::replace(text.begin(), text.end(), ')', ' ');
  }
  // For the remaining kinds only case and spacing are evened out, so both sides must carry the
  // same name to pair.
  return join_words(text);
}

// Gives the key of the ordinary cable that a sixteen-channel render name belongs to. "CABLE In
// 16ch (VB-Audio Virtual Cable)" is read as "cable input (vb-audio virtual cable)" and gives
// "cable cable", whereas cable_pair_key alone would give "cable in 16ch cable". Names without the
// marker give nothing.
std::optional<std::string> sixteen_channel_pair_key(std::string_view name) {
  std::string text = lower(name);
  for (std::string_view marker : {std::string_view(" in 16ch"), std::string_view(" in 16 ch")}) {
    if (auto at = text.find(marker); at != std::string::npos) {
      text.replace(at, marker.size(), " input");
      return cable_pair_key(CableProviderKind::VbAudioCable, text);
    }
  }
  return std::nullopt;
}

// A saved fallback id holds a device name in place of a sink or source name. When exactly one
// active endpoint of that direction has the name, its id replaces the saved one. With no match or
// several, the saved text is returned unchanged rather than guessing, as is an id without the
// prefix for this direction.
std::optional<std::string> resolve_saved_cable_endpoint_id(const std::vector<EndpointIdentity>& identities,
                                                            const std::optional<std::string>& saved, bool capture,
                                                            const std::optional<std::string>& provider) {
  if (!saved) return std::nullopt;
  const std::string_view prefix = capture ? "fallback:capture:" : "fallback:render:";
  if (!saved->starts_with(prefix) || identities.empty()) return saved;
  const std::string_view name = std::string_view(*saved).substr(prefix.size());
  const EndpointIdentity* match = nullptr;
  std::size_t matches = 0;
  for (const auto& identity : identities) {
    if (identity.is_capture != capture || !identity.is_active || identity.name != name) continue;
    // With a provider saved, equally named endpoints of other products do not count, which can
    // leave a single match where the name alone would be ambiguous.
    if (provider) {
      auto kind = cable_provider_for_endpoint(identity);
      if (!kind || provider_id(*kind) != *provider) continue;
    }
    ++matches;
    match = &identity;
  }
  if (matches == 1) return match->id;
  return saved;
}

// Keeps the better endpoint for one side: active first, then with a format, then the saved one,
// then the smaller id. Because the id settles what is left, the winner does not depend on the
// order in which endpoints with different ids arrive. The saved id ranks third, so a saved but
// inactive endpoint loses to an active one.
void prefer_cable_endpoint(std::optional<CableEndpoint>& slot, CableEndpoint offered,
                           const std::optional<std::string>& saved_id) {
  if (!slot) {
    slot = std::move(offered);
    return;
  }
  const CableEndpoint& current = *slot;
  auto better = [&]() -> bool {
    if (current.active != offered.active) return offered.active;
    if (current.format_available != offered.format_available) return offered.format_available;
    if (saved_id) {
      const bool current_saved = current.id == *saved_id;
      const bool offered_saved = offered.id == *saved_id;
      if (current_saved != offered_saved) return offered_saved;
    }
    return offered.id < current.id;
  }();
  // The comparison has finished by now; `current` refers to the slot that this assignment
  // overwrites.
  if (better) slot = std::move(offered);
}

VirtualCableInventory build_virtual_cable_inventory(std::vector<EndpointIdentity> identities,
                                                    const SavedCableChoice& saved) {
  // 1. Active render endpoints by name, cable or not.
  std::map<std::string, std::vector<std::string>> render_names;
  // Step 10 needs the ordinary outputs as well: one that shares a cable's render name makes that
  // name just as ambiguous as a second cable would.
  for (const auto& identity : identities) {
    if (!identity.is_capture && identity.is_active) render_names[identity.name].push_back(identity.id);
  }
  // 2.
  const auto output_id = resolve_saved_cable_endpoint_id(identities, saved.output_id, false, saved.provider);
  // Both saved ids are resolved before grouping, because the grouping and the selection below
  // compare ids exactly.
  const auto input_id = resolve_saved_cable_endpoint_id(identities, saved.input_id, true, saved.provider);
  // 3.
  std::map<GroupKey, Group> groups;
  std::vector<CableEndpoint> router_render;
  std::vector<CableEndpoint> router_capture;
  for (const auto& identity : identities) {
    auto kind = cable_provider_for_endpoint(identity);
    if (!kind) continue;
    // Router endpoints are not paired by name; they wait in two lists for step 7.
    if (*kind == CableProviderKind::GenericCompatible) {
      (identity.is_capture ? router_capture : router_render).push_back(endpoint_of(identity));
      continue;
    }
    // The adapter path in the key keeps equally named cables on different adapters apart.
    // Endpoints with the same key compete for the two sides of the group.
    Group& group = groups[GroupKey{*kind, identity.adapter_instance_path, cable_pair_key(*kind, identity.name)}];
    if (identity.is_capture) {
      prefer_cable_endpoint(group.capture, endpoint_of(identity), input_id);
    } else {
      prefer_cable_endpoint(group.render, endpoint_of(identity), output_id);
    }
  }
  // 4. A sixteen-channel render side takes the capture side of the ordinary cable.
  struct Note {
    GroupKey self;
    // A copy, so a second note that names the same ordinary cable still has the capture side after
    // the first note has caused that group to be erased.
    CableEndpoint capture;
    GroupKey other;
  };
  // The loop only records what to change, since erasing a group while walking the map could
  // invalidate the iterator in use.
  std::vector<Note> notes;
  for (const auto& [key, group] : groups) {
    if (key.kind != CableProviderKind::VbAudioCable || !group.render || group.capture) continue;
    auto sixteen = sixteen_channel_pair_key(group.render->name);
    if (!sixteen) continue;
    GroupKey other{CableProviderKind::VbAudioCable, key.path, *sixteen};
    auto it = groups.find(other);
    if (it == groups.end() || !it->second.capture) continue;
    notes.push_back({key, *it->second.capture, other});
  }
  for (auto& note : notes) {
    groups[note.self].capture = note.capture;
    // The ordinary cable's group is dropped only if it has no render side, as nothing but the
    // handed-over capture side is left in it. If it has one, both groups stay and share the same
    // capture endpoint.
    if (auto it = groups.find(note.other); it != groups.end() && !it->second.render) groups.erase(it);
  }
  // 5. Same-adapter merge of one lone render side with one lone capture side.
  std::vector<std::string> paths;
  for (const auto& [key, group] : groups) {
    if (key.kind == CableProviderKind::VbAudioCable && key.path) paths.push_back(*key.path);
  }
  // Sorting first lets std::unique, which removes only neighbouring repeats, leave each adapter
  // path once.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  for (const auto& path : paths) {
    std::vector<GroupKey> lone_render;
    std::vector<GroupKey> lone_capture;
    for (const auto& [key, group] : groups) {
      if (key.kind != CableProviderKind::VbAudioCable || key.path != path) continue;
      if (group.render && !group.capture) lone_render.push_back(key);
      if (group.capture && !group.render) lone_capture.push_back(key);
    }
    // Merges only when there is a single possible pair; with two render sides and one capture
    // side, the choice would be a guess.
    if (lone_render.size() != 1 || lone_capture.size() != 1) continue;
    const GroupKey r = lone_render.front();
    const GroupKey c = lone_capture.front();
    if (r.pair_key == c.pair_key) continue;
    const std::string r_name = lower(groups[r].render->name);
    const std::string c_name = lower(groups[c].capture->name);
    // Names in the usual input and output form have already had their chance to pair by key, so
    // different keys mean different cables. "CABLE-A Input" and "CABLE-B Output" on one adapter
    // give "cable-a" and "cable-b" and stay separate.
    if (contains(c_name, " output") && (contains(r_name, " input") || sixteen_channel_pair_key(r_name))) continue;
    // Both sides are copied out before their groups are erased. The merged group returns under the
    // render side's key, so the candidate's instance key follows the render name.
    Group merged{groups[r].render, groups[c].capture};
    groups.erase(r);
    groups.erase(c);
    groups[r] = std::move(merged);
  }

  VirtualCableInventory inventory;
  inventory.setup_options = {kivo_cable_setup_option()};
  inventory.selected_provider_id = saved.provider;
  inventory.selected_output_id = output_id;
  inventory.selected_input_id = input_id;
  // Without a saved provider every provider is acceptable.
  const auto provider_ok = [&](std::string_view id) { return !saved.provider || *saved.provider == id; };

  // 6. Paired candidates.
  for (auto& [key, group] : groups) {
    const CatalogueRow& r = row(key.kind);
    // The adapter path is added to the instance key so that cables with equal pair keys on two
    // adapters can be told apart.
    VirtualCableCandidate candidate{std::string(r.provider_id), std::string(r.provider_name),
                                    key.path ? key.pair_key + "@" + *key.path : key.pair_key, r.recommended,
                                    to_optional(r.download_url), std::string(r.vendor_url), std::string(r.topology),
                                    group.render, group.capture, {}, {}, {}, false};
    if (group.render) candidate.render_endpoints.push_back(*group.render);
    if (group.capture) candidate.capture_endpoints.push_back(*group.capture);
    bool selected = false;
    // Once either id is saved, the saved device name is not consulted. A side without a saved id
    // is not tested, so an output id alone can select a cable, but a saved id for a side that the
    // group lacks rules the group out.
    if (output_id || input_id) {
      selected = (!output_id || (group.render && group.render->id == *output_id)) &&
                 (!input_id || (group.capture && group.capture->id == *input_id)) && provider_ok(r.provider_id);
    } else {
      selected = group.render && provider_ok(r.provider_id) && saved.output_device &&
                 *saved.output_device == group.render->name;
    }
    candidate.selected = selected;
    candidate.status = status_of(group.render, group.capture, selected);
    inventory.candidates.push_back(std::move(candidate));
  }
  // 7. The matrix router's endpoints gathered into one candidate.
  if (!router_render.empty() || !router_capture.empty()) {
    // Sorted before picking, because router_pick falls back on list order.
    sort_router_list(router_render);
    sort_router_list(router_capture);
    const CatalogueRow& r = row(CableProviderKind::GenericCompatible);
    auto render_pick = router_pick(router_render, output_id, saved.output_device);
    auto capture_pick = router_pick(router_capture, input_id, std::nullopt);
    bool selected = false;
    // The router needs both ids or neither: with just one saved it stays unselected. The picks are
    // compared with the saved ids again because router_pick falls back to another endpoint when
    // the saved one is not listed.
    if (output_id && input_id) {
      selected = render_pick && capture_pick && render_pick->id == *output_id && capture_pick->id == *input_id &&
                 provider_ok(r.provider_id);
    } else if (!output_id && !input_id) {
      selected = render_pick && provider_ok(r.provider_id) && saved.output_device &&
                 *saved.output_device == render_pick->name;
    }
    VirtualCableCandidate candidate{std::string(r.provider_id), std::string(r.provider_name), "generic_compatible",
                                    r.recommended, std::nullopt, std::string(r.vendor_url), std::string(r.topology),
                                    render_pick, capture_pick, router_render, router_capture, {}, false};
    candidate.selected = selected;
    candidate.status = status_of(render_pick, capture_pick, selected);
    inventory.candidates.push_back(std::move(candidate));
  }
  // 8.
  if (inventory.candidates.empty()) return inventory;
  // 9. A saved choice that designates several candidates selects none.
  const auto selected_count = std::count_if(inventory.candidates.begin(), inventory.candidates.end(),
                                            [](const VirtualCableCandidate& c) { return c.selected; });
  // This can happen with only an input id saved, when an ordinary cable and its sixteen-channel
  // partner share that capture endpoint and both match.
  if (selected_count >= 2) {
    for (auto& c : inventory.candidates) {
      c.selected = false;
      // The status is worked out again because it may still say "ready_selected".
      c.status = status_of(c.render_endpoint, c.capture_endpoint, false);
    }
  }
  // 10.
  for (auto& c : inventory.candidates) {
    // Runs after step 9, which would otherwise overwrite the ambiguous status. Inactive render
    // endpoints are skipped because the name table holds active ones only, and the name's entries
    // would all belong to other devices.
    if (!c.render_endpoint || !c.render_endpoint->active) continue;
    auto it = render_names.find(c.render_endpoint->name);
    // The candidate's own endpoint is one of the entries, so two means that another active output
    // has the same name. `selected` is left alone, so a candidate can be both selected and
    // degraded.
    if (it != render_names.end() && it->second.size() >= 2) c.status = "degraded_ambiguous";
  }
  // 11.
  std::stable_sort(inventory.candidates.begin(), inventory.candidates.end(),
                   [](const VirtualCableCandidate& a, const VirtualCableCandidate& b) {
                     // Ties keep the order in which the candidates were added, which follows the
                     // group keys with the router last.
                     return std::make_tuple(!a.selected, !a.recommended, std::string_view(a.provider_name)) <
                            std::make_tuple(!b.selected, !b.recommended, std::string_view(b.provider_name));
                   });
  // 12.
  const auto any = [&](std::string_view status) {
    return std::any_of(inventory.candidates.begin(), inventory.candidates.end(),
                       [&](const VirtualCableCandidate& c) { return c.status == status; });
  };
  // One usable selected cable outweighs the unselected ones, and repair is reported only when each
  // candidate is degraded.
  inventory.overall_status = any("ready_selected")     ? "ready_selected"
                             : any("ready_unselected") ? "ready_unselected"
                                                       : "needs_repair";
  return inventory;
}

// In a built inventory, a shared render name has already turned the status to
// "degraded_ambiguous", so a name returned from here belonged to a single active output.
std::optional<std::string> detected_cable_render_name(const VirtualCableInventory& inventory) {
  for (const auto& c : inventory.candidates) {
    if (c.provider_id == provider_id(CableProviderKind::LinuxKivoDazeSink) && ready(c.status) && c.render_endpoint) {
      return c.render_endpoint->name;
    }
  }
  return std::nullopt;
}

// Writes each key unconditionally, with null for absent values and an empty array for empty lists,
// so a reader can count on finding them all.
std::string VirtualCableInventory::serialize() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("platform");
  out.string(platform);
  out.key("candidates");
  out.begin_array();
  for (const auto& c : candidates) {
    out.begin_object();
    out.key("providerId");
    out.string(c.provider_id);
    out.key("providerName");
    out.string(c.provider_name);
    out.key("instanceKey");
    out.string(c.instance_key);
    out.key("recommended");
    out.boolean(c.recommended);
    out.key("downloadUrl");
    write_optional(out, c.download_url);
    out.key("vendorUrl");
    out.string(c.vendor_url);
    out.key("topology");
    out.string(c.topology);
    out.key("renderEndpoint");
    write_endpoint(out, c.render_endpoint);
    out.key("captureEndpoint");
    write_endpoint(out, c.capture_endpoint);
    // For a paired cable these two arrays repeat the endpoints written above; for the router they
    // hold all the endpoints that were gathered.
    out.key("renderEndpoints");
    write_endpoints(out, c.render_endpoints);
    out.key("captureEndpoints");
    write_endpoints(out, c.capture_endpoints);
    out.key("status");
    out.string(c.status);
    out.key("selected");
    out.boolean(c.selected);
    out.end_object();
  }
  out.end_array();
  out.key("setupOptions");
  out.begin_array();
  for (const auto& o : setup_options) {
    out.begin_object();
    out.key("providerId");
    out.string(o.provider_id);
    out.key("providerName");
    out.string(o.provider_name);
    out.key("recommended");
    out.boolean(o.recommended);
    out.key("downloadUrl");
    write_optional(out, o.download_url);
    out.key("vendorUrl");
    out.string(o.vendor_url);
    out.key("licenseScope");
    out.string(o.license_scope);
    out.key("setupKind");
    out.string(o.setup_kind);
    out.key("setupCommand");
    write_optional(out, o.setup_command);
    out.end_object();
  }
  out.end_array();
  out.key("overallStatus");
  out.string(overall_status);
  out.key("selectedProviderId");
  write_optional(out, selected_provider_id);
  out.key("selectedOutputId");
  write_optional(out, selected_output_id);
  out.key("selectedInputId");
  write_optional(out, selected_input_id);
  out.end_object();
  return out.take();
}

// Accepts an object or a two-element array of id and name. In both forms the name must be a string
// and the id may be null; only the object form may leave the id out. Other object keys are
// ignored, and the first problem found is returned as the error.
std::expected<EndpointRef, std::string> EndpointRef::deserialize(const base::json::Value& value) {
  // Null is a valid answer meaning no id, kept apart from the error that any other non-string
  // gives.
  const auto optional_text = [](const base::json::Value& v) -> std::expected<std::optional<std::string>, std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return std::unexpected(base::json::invalid_type(v, "a string"));
    return v.get<std::string>();
  };
  if (value.is_array()) {
    // The length is checked before the elements are indexed, so a shorter or longer array is
    // refused as a whole.
    if (value.size() != 2) {
      return std::unexpected(base::json::invalid_value(value, "struct EndpointRef with 2 elements"));
    }
    auto id = optional_text(value[0]);
    if (!id) return std::unexpected(id.error());
    if (!value[1].is_string()) return std::unexpected(base::json::invalid_type(value[1], "a string"));
    return EndpointRef{std::move(*id), value[1].get<std::string>()};
  }
  if (!value.is_object()) return std::unexpected(base::json::invalid_type(value, "struct EndpointRef"));
  EndpointRef ref;
  if (auto it = value.find("id"); it != value.end()) {
    auto id = optional_text(*it);
    if (!id) return std::unexpected(id.error());
    ref.id = std::move(*id);
  }
  auto name = value.find("name");
  if (name == value.end()) return std::unexpected(base::json::missing_field("name"));
  if (!name->is_string()) return std::unexpected(base::json::invalid_type(*name, "a string"));
  ref.name = name->get<std::string>();
  return ref;
}

}  // namespace kivo::app
