/*
 * Binds command names to the functions that edit, preview and save the lab draft and to those that
 * list and move a voice's key parameters. A handler gets shared objects through `State` and the
 * caller's values through named arguments, makes one call into the lab or key parameter code, and
 * turns the result into an `Outcome`. Results that are JSON already go out as they are, while
 * plain sentences are wrapped as JSON strings. The handlers that start, apply or stop a preview
 * also announce a control state change once the engine call has returned. Nothing is kept here
 * between calls.
 */
#include "app/labs/lab/lab_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/labs/lab/key_params.h"
#include "app/labs/lab/lab_draft.h"
#include "app/labs/lab/lab_edits.h"
#include "app/labs/lab/lab_preview.h"
#include "app/labs/lab/lab_save.h"
#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/live/live_voice/live_voice.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/clock.h"
#include "kivo-base/json_text_writer.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using commands::Arg;
using commands::Handle;
using commands::OptionalArg;
using commands::Outcome;
using commands::Reply;
using commands::State;

// For results whose text is a finished JSON document: it becomes the reply without being encoded
// again. Passing it through `text_value` would hand the window a quoted string in place of a list
// or object.
Outcome json_text(std::expected<std::string, std::string> text) {
  if (!text) return commands::fail(text.error());
  return Reply::text(std::move(*text));
}

// For results that are plain sentences: the text becomes a JSON string value, so `Updated
// gain.gain_db` arrives as `"Updated gain.gain_db"`. Sent through `json_text`, the bare words
// would not parse as JSON.
Outcome text_value(std::expected<std::string, std::string> text) {
  if (!text) return commands::fail(text.error());
  return Reply(base::json::Value(std::move(*text)));
}

// Does nothing when the handle gives no event sender, so a command still replies without one. The
// event carries a default value with no details: it tells listeners that something changed, not
// what.
void emit_control_state(const commands::AppHandle& handle) {
  if (auto events = session_events(handle)) events("control-state-changed", base::json::Value());
}

}  // namespace

// The lambdas capture nothing; what a handler works on comes through the descriptors after it.
// These stand in the same order as the handler's parameters, so adding, removing or moving a
// parameter means doing the same to its descriptor. The name is written twice per command, for
// `bind` and for `run_immediate`, and both must change together.
void register_lab_commands(commands::CommandRegistry& registry) {
  registry.bind("init_lab", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "init_lab", context, std::move(call),
        [](LabWorkspace& lab, LiveVoice& live, const base::Clock& clock, platform::Paths& folders) -> Outcome {
          auto opened = open_lab_draft(lab, live, clock, folders, std::nullopt, LabReplyKind::kEffects);
          // A failed open answers with an empty list and drops the error text, so the window
          // cannot tell it from a draft without effects. `open_lab_draft` below reports the error
          // instead.
          return Reply::text(opened ? std::move(*opened) : std::string("[]"));
        },
        State<LabWorkspace>{"lab"}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"}, State<platform::Paths>{"app"});
  });
  registry.bind("open_lab_draft", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "open_lab_draft", context, std::move(call),
        [](LabWorkspace& lab, LiveVoice& live, const base::Clock& clock, platform::Paths& folders,
           std::optional<std::string> id) -> Outcome {
          // `id` stays empty when the caller names no draft, which is the same call `init_lab`
          // makes; the reply kind and the handling of errors differ.
          return json_text(open_lab_draft(lab, live, clock, folders, id, LabReplyKind::kInfo));
        },
        State<LabWorkspace>{"lab"}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"}, State<platform::Paths>{"app"},
        OptionalArg<std::string>{"id"});
  });
  registry.bind("get_lab_effects", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_lab_effects", context, std::move(call),
        [](LabWorkspace& lab) -> Outcome { return Reply::text(get_lab_effects(lab)); }, State<LabWorkspace>{"lab"});
  });
  registry.bind("set_lab_effect_enabled", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "set_lab_effect_enabled", context, std::move(call),
        [](LabWorkspace& lab, LiveVoice& live, std::uint64_t index, bool enabled) -> Outcome {
          return text_value(set_lab_effect_enabled(lab, live, index, enabled));
        },
        State<LabWorkspace>{"lab"}, State<LiveVoice>{"live"}, Arg<std::uint64_t>{"index"},
        Arg<bool>{"enabled"});
  });
  registry.bind("set_lab_effect_param", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "set_lab_effect_param", context, std::move(call),
        [](LabWorkspace& lab, LiveVoice& live, std::uint64_t index,
           base::json::Value params) -> Outcome {
          // `params` is passed on in whatever shape the caller sent; nothing is checked here, so a
          // refusal can only come from `edit_lab_effect`.
          return json_text(
              edit_lab_effect(lab, live, index, LabEffectEdit{LabEffectEdit::Params{std::move(params)}}));
        },
        State<LabWorkspace>{"lab"}, State<LiveVoice>{"live"}, Arg<std::uint64_t>{"index"},
        Arg<base::json::Value>{"params"});
  });
  registry.bind("reset_lab_effect", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "reset_lab_effect", context, std::move(call),
        [](LabWorkspace& lab, LiveVoice& live, std::uint64_t index) -> Outcome {
          // Takes the same path as a parameter edit, with the `Reset` alternative of the edit in
          // place of `Params`.
          return json_text(edit_lab_effect(lab, live, index, LabEffectEdit{LabEffectEdit::Reset{}}));
        },
        State<LabWorkspace>{"lab"}, State<LiveVoice>{"live"}, Arg<std::uint64_t>{"index"});
  });
  registry.bind("reset_lab_draft", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "reset_lab_draft", context, std::move(call),
        [](LabWorkspace& lab, LiveVoice& live, const base::Clock& clock, platform::Paths& folders) -> Outcome {
          return json_text(reset_lab_draft(lab, live, clock, folders));
        },
        State<LabWorkspace>{"lab"}, State<LiveVoice>{"live"}, State<const base::Clock>{"clock"}, State<platform::Paths>{"app"});
  });
  registry.bind("preview_lab_draft", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "preview_lab_draft", context, std::move(call),
        [](const commands::AppHandle& handle, LabWorkspace& lab, LiveVoice& live) -> Outcome {
          // The last argument is all that separates this command from `apply_lab_draft`: true
          // here, false there.
          auto applied = apply_lab_draft_to_engine(lab, live, true);
          // Sent before the result is looked at, so listeners are told after a refused preview as
          // well as after a successful one.
          emit_control_state(handle);
          return text_value(std::move(applied));
        },
        Handle{}, State<LabWorkspace>{"lab"}, State<LiveVoice>{"live"});
  });
  registry.bind("apply_lab_draft", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "apply_lab_draft", context, std::move(call),
        [](const commands::AppHandle& handle, LabWorkspace& lab, LiveVoice& live) -> Outcome {
          auto applied = apply_lab_draft_to_engine(lab, live, false);
          emit_control_state(handle);
          return text_value(std::move(applied));
        },
        Handle{}, State<LabWorkspace>{"lab"}, State<LiveVoice>{"live"});
  });
  registry.bind("stop_lab_preview", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "stop_lab_preview", context, std::move(call),
        [](const commands::AppHandle& handle, LabWorkspace& lab, LiveVoice& live) -> Outcome {
          // A false result is a normal reply and not a failure; the event goes out in both cases.
          const bool ended = stop_lab_preview(lab, live);
          emit_control_state(handle);
          return Reply(base::json::Value(ended));
        },
        Handle{}, State<LabWorkspace>{"lab"}, State<LiveVoice>{"live"});
  });
  registry.bind("save_lab_state", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "save_lab_state", context, std::move(call),
        [](LabWorkspace& lab, const base::Clock& clock, platform::Paths& folders, std::optional<std::string> name) -> Outcome {
          auto saved = save_lab_state(lab, clock, folders, name);
          if (!saved) return commands::fail(saved.error());
          // The reply is built by hand, with keys in the window's spelling, for example
          // `{"savedAtUnix":1700000000,"hasUnsavedChanges":false}`.
          base::json::TextWriter out(base::json::Layout::kCompact);
          out.begin_object();
          out.key("savedAtUnix");
          out.unsigned_integer(saved->saved_at_unix);
          out.key("hasUnsavedChanges");
          out.boolean(saved->has_unsaved_changes);
          out.end_object();
          return Reply::text(out.take());
        },
        State<LabWorkspace>{"lab"}, State<const base::Clock>{"clock"}, State<platform::Paths>{"app"},
        OptionalArg<std::string>{"draftName"});
  });
  registry.bind("save_lab_voice", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "save_lab_voice", context, std::move(call),
        [](LabWorkspace& lab, const base::Clock& clock, platform::Paths& folders, std::string name, std::string icon,
           bool save_as_new) -> Outcome {
          auto saved = save_lab_voice(lab, clock, folders, name, icon, save_as_new);
          if (!saved) return commands::fail(saved.error());
          return Reply::text(saved->to_json());
        },
        State<LabWorkspace>{"lab"}, State<const base::Clock>{"clock"}, State<platform::Paths>{"app"}, Arg<std::string>{"name"},
        Arg<std::string>{"icon"}, Arg<bool>{"saveAsNew"});
  });
  registry.bind("get_dsp_preset_key_params", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_dsp_preset_key_params", context, std::move(call),
        [](LiveVoice& live, platform::Paths& folders, std::string id) -> Outcome {
          // Refused unless `id` is the live preset; the voice switch slot stays locked while the
          // list is built, so the check still holds for the values read.
          return json_text(get_dsp_preset_key_params(live, folders, id));
        },
        State<LiveVoice>{"live"}, State<platform::Paths>{"app"}, Arg<std::string>{"id"});
  });
  registry.bind("get_preset_key_params", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_preset_key_params", context, std::move(call),
        [](LiveVoice& live, platform::Paths& folders, std::string name) -> Outcome {
          // Takes no such lock and does not ask whether the preset is running. Values come from
          // the running chain, and a control whose effect instance id or parameter is not found
          // there is dropped, so a preset that is not running can give `[]`.
          return json_text(get_preset_key_params(live, folders, name));
        },
        State<LiveVoice>{"live"}, State<platform::Paths>{"app"}, Arg<std::string>{"presetName"});
  });
  registry.bind("update_effect_param", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "update_effect_param", context, std::move(call),
        [](LabWorkspace& lab, LiveVoice& live, std::string type, std::string param, double value,
           std::optional<std::string> instance, std::optional<std::string> activation) -> Outcome {
          // The fields are filled by position, and type and parameter are both strings, so
          // swapping them would still compile. The activation id travels as text because a 64-bit
          // number above 2^53 can lose digits as a JavaScript number. Without an instance id the
          // first effect of the type is moved; without an activation id the move skips the live
          // edit ring and the check that the chain is still the one the caller saw.
          return text_value(update_effect_param(lab, live,
                                                EffectParamUpdate{std::move(type), std::move(param), value,
                                                                  std::move(instance), std::move(activation)}));
        },
        State<LabWorkspace>{"lab"}, State<LiveVoice>{"live"}, Arg<std::string>{"effectType"},
        Arg<std::string>{"paramName"}, Arg<double>{"value"}, OptionalArg<std::string>{"effectInstanceId"},
        OptionalArg<std::string>{"activationId"});
  });
}

}  // namespace kivo::app
