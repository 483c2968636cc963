/*
 * Connects the window's text-to-speech commands to the functions that do the work. Short commands
 * are answered inside the call, while long ones collect their services, event sink and paths first
 * and then hand a self-contained job to answer_from_pool, which turns its outcome into the reply.
 * Jobs own copies of what they use, since they outlive the call that started them. Services
 * managed by the application take precedence over the defaults built here.
 */
#include "app/speech/tts/tts_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/speech/tts/tts_download.h"
#include "app/speech/tts/tts_history.h"
#include "app/speech/tts/tts_output.h"
#include "app/speech/tts/tts_services.h"
#include "app/speech/tts/tts_store.h"
#include "app/voice_setup/session_events/session_events.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

using base::json::Value;
using commands::Arg;
using commands::Handle;
using commands::Reply;
using commands::State;
using commands::TaskReply;

// The catalogue and seams of this call: the managed services, else the build's.
std::shared_ptr<const TtsServices> services_for(const commands::AppHandle& handle) {
  // The managed services are copied into a shared_ptr, so a job on the pool keeps its own set for
  // as long as it runs.
  if (const auto* managed = handle.try_state<TtsServices>()) return std::make_shared<TtsServices>(*managed);
  auto built = std::make_shared<TtsServices>();
  // Only the catalogue is filled in. `downloads.emit` stays unset, which is what makes events_for
  // and download_model fall back to the session's events.
  built->catalogue = tts::tts_model_catalogue();
  return built;
}

// An emitter set in the services wins, and synthesis uses the same one as downloads, so replacing
// that single member redirects the events of both.
TtsEventSink events_for(const commands::AppHandle& handle, const TtsServices& services) {
  if (services.downloads.emit) return services.downloads.emit;
  return session_events(handle);
}

// Runs `job` (returning expected<Reply, string>) on the blocking pool and answers its outcome.
template <class Job>
void answer_from_pool(TaskReply reply, std::string failed_text, Job job) {
  // The outcome has two layers: the outer expected says whether the job ran to its end, the inner
  // one is the command's own result. The completion callback holds its own copy of `reply`, so the
  // answer can still be sent after this function has returned.
  reply.runtime().spawn_blocking(
      std::move(job),
      [reply, failed_text = std::move(failed_text)](std::expected<std::expected<Reply, std::string>, base::JobEnded> ended) {
        // `failed_text` goes only before the message of a job that did not run to its end. An
        // error the job itself returns is passed on unchanged, so it has to read well alone.
        if (!ended) return reply(commands::fail(failed_text + ended.error().message));
        if (!*ended) return reply(commands::fail(ended->error()));
        // The first star opens the outer layer and the second the inner one; both were checked
        // just above.
        reply(std::move(**ended));
      });
}

void synthesize(TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths,
                TtsSynthesizeRequest request) {
  // Services and emitter are looked up before the job starts, so the job never needs the
  // application handle.
  auto services = services_for(handle);
  auto emit = events_for(handle, *services);
  answer_from_pool(std::move(reply), "TTS generation stopped: ",
                   [paths, services, emit, request = std::move(request)]() -> std::expected<Reply, std::string> {
                     // Built inside the job from captured values, so whatever it refers to lives
                     // at least as long as the synthesis.
                     const TtsSynthesisContext context{paths, services->catalogue, emit, services->convert};
                     auto done = run_tts_synthesis(context, request);
                     if (!done) return std::unexpected(std::move(done.error()));
                     return Reply::text(tts_synthesize_reply_json(*done));
                   });
}

void download_model(TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths, std::string model_id) {
  auto services = services_for(handle);
  // A copy, so that the missing emitter can be filled in without changing the services, which the
  // job also captures for their catalogue.
  DownloadServices downloads = services->downloads;
  if (!downloads.emit) downloads.emit = session_events(handle);
  answer_from_pool(std::move(reply), "TTS download stopped: ",
                   [paths, services, downloads = std::move(downloads),
                    model_id = std::move(model_id)]() -> std::expected<Reply, std::string> {
                     auto done = download_tts_model(paths, services->catalogue, downloads, model_id);
                     if (!done) return std::unexpected(std::move(done.error()));
                     // An empty reply means success; progress reaches the window through events,
                     // not through this answer.
                     return Reply();
                   });
}

// Takes no application handle, because deleting uses neither the catalogue nor an event sink.
void delete_model(TaskReply reply, platform::Paths& paths, std::string model_id) {
  answer_from_pool(std::move(reply), "TTS model deletion stopped: ",
                   [paths, model_id = std::move(model_id)]() -> std::expected<Reply, std::string> {
                     auto done = tts_delete_model(paths, model_id);
                     if (!done) return std::unexpected(std::move(done.error()));
                     return Reply();
                   });
}

// "Failed to save audio: " is added only when the job is cut short; errors from tts_save_file
// arrive with their own text.
void save_file(TaskReply reply, platform::Paths& paths, std::string source, std::string destination) {
  answer_from_pool(std::move(reply), "Failed to save audio: ",
                   [paths, source = std::move(source),
                    destination = std::move(destination)]() -> std::expected<Reply, std::string> {
                     auto done = tts_save_file(paths, source, destination);
                     if (!done) return std::unexpected(std::move(done.error()));
                     return Reply();
                   });
}

void add_to_soundboard(TaskReply reply, platform::Paths& paths, TtsSoundboardRequest request) {
  answer_from_pool(std::move(reply), "Adding the speech to the soundboard stopped: ",
                   [paths, request = std::move(request)]() -> std::expected<Reply, std::string> {
                     auto done = tts_add_to_soundboard(paths, request);
                     if (!done) return std::unexpected(std::move(done.error()));
                     // The result is wrapped as a JSON value, unlike synthesize, which hands over
                     // text that is already JSON.
                     return Reply(Value(std::move(*done)));
                   });
}

}  // namespace

// In each binding the descriptors after the handler (Handle, State, Arg) supply its parameters in
// order, so a change to a handler's signature needs the same change here. The text in an Arg is
// the argument's name in the call. Each command name is written twice, once for the table and once
// for the run call, and both must stay the same.
void register_tts_commands(commands::CommandRegistry& registry) {
  registry.bind("tts_list_models", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "tts_list_models", context, std::move(call),
        [](const commands::AppHandle& handle, platform::Paths& paths) -> commands::Outcome {
          // The temporary shared_ptr lives until the end of this full expression, so the catalogue
          // stays valid while the JSON is written.
          return Reply::text(tts_list_models_json(paths, services_for(handle)->catalogue));
        },
        Handle{}, State<platform::Paths>{"app"});
  });
  registry.bind("tts_cancel_download", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "tts_cancel_download", context, std::move(call),
        [](std::string model_id) -> commands::Outcome {
          // The answer does not wait for the download to stop. The download reads its cancel flag
          // between files and before it puts a file in place, and then fails its own command with
          // "Download cancelled". This reply is the same whether or not the model was being
          // downloaded.
          tts_download_registry().cancel(model_id);
          return Reply();
        },
        Arg<std::string>{"modelId"});
  });
  registry.bind("tts_delete_model", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task("tts_delete_model", context, std::move(call), delete_model, State<platform::Paths>{"app"},
                       Arg<std::string>{"modelId"});
  });
  registry.bind("tts_download_model", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task("tts_download_model", context, std::move(call), download_model, Handle{},
                       State<platform::Paths>{"app"}, Arg<std::string>{"modelId"});
  });
  registry.bind("tts_synthesize", [](const commands::CommandContext& context, commands::Invocation&& call) {
    // The whole request arrives as one object under "request" and is converted before synthesize
    // runs.
    commands::run_task("tts_synthesize", context, std::move(call), synthesize, Handle{}, State<platform::Paths>{"app"},
                       Arg<TtsSynthesizeRequest>{"request"});
  });
  registry.bind("tts_list_history", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "tts_list_history", context, std::move(call),
        [](platform::Paths& paths) -> commands::Outcome {
          auto listed = tts_list_history_json(paths);
          // The error text becomes the command's failure as it is, without the prefix that pool
          // jobs get when they are cut short.
          if (!listed) return commands::fail(listed.error());
          return Reply::text(std::move(*listed));
        },
        State<platform::Paths>{"app"});
  });
  registry.bind("tts_delete_history", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "tts_delete_history", context, std::move(call),
        [](platform::Paths& paths, std::string id) -> commands::Outcome {
          auto left = tts_delete_history(paths, id);
          if (!left) return commands::fail(left.error());
          // On success the reply carries the text that tts_delete_history returns, not an empty
          // reply as for the other deletion.
          return Reply::text(std::move(*left));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"id"});
  });
  registry.bind("tts_save_file", [](const commands::CommandContext& context, commands::Invocation&& call) {
    // Both arguments are strings, so swapping them would still compile; sourcePath must stay first
    // to match save_file.
    commands::run_task("tts_save_file", context, std::move(call), save_file, State<platform::Paths>{"app"},
                       Arg<std::string>{"sourcePath"}, Arg<std::string>{"destPath"});
  });
  registry.bind("tts_add_to_soundboard", [](const commands::CommandContext& context, commands::Invocation&& call) {
    // The handler needs only the paths and the request, so no Handle is listed and managed
    // services play no part.
    commands::run_task("tts_add_to_soundboard", context, std::move(call), add_to_soundboard,
                       State<platform::Paths>{"app"}, Arg<TtsSoundboardRequest>{"request"});
  });
}

}  // namespace kivo::app
