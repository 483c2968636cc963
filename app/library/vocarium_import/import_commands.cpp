/*
 * Connects the voice import commands to the functions that do the work. Each binder unpacks its
 * arguments, gathers the services and state into a Setup, and queues a job on the blocking pool;
 * the job's result then goes back through the TaskReply as JSON text, raw bytes, an empty reply or
 * an error code. The Setup is built before the job is queued and moves into it, so the job does
 * not hold the handle or the paths, which arrive as references.
 */
#include "app/library/vocarium_import/import_commands.h"

#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/inference/core_models/download_sources.h"
#include "app/inference/inference_protocol/model_probe.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/library/vocarium_catalog/catalog_refresh.h"
#include "app/library/voice_library/voice_library.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/async_runtime.h"

namespace kivo::app::vocarium {
namespace {

// Owned by the job. The shared pointer keeps a managed state alive until the job ends; a null one
// stands for the process's state, which state_of resolves.
struct Setup {
  ImportServices services;
  std::shared_ptr<ImportState> state;
};

// Takes the managed services when the app has registered some, otherwise the hosts and revision
// set by the build. Gaps are then filled one by one, so managed services may set just a few fields
// and still get working defaults for the folders, events and probe.
Setup setup_for(const commands::AppHandle& handle, const platform::Paths& paths) {
  const auto* managed = handle.try_state<VocariumImportServices>();
  Setup setup;
  if (managed != nullptr && managed->services) {
    setup.services = *managed->services;
  } else {
    setup.services.manifest = ManifestNetwork{
        .catalog_host = std::string(vocarium_catalog_host_from_build()),
        .hosts = ImportHosts{.site_host = std::string(vocarium_site_host_from_build()),
                             .hub_host = download_sources_from_build().hub_host}};
    setup.services.hub_short_host = std::string(model_hub_short_host_from_build());
    setup.services.converter_revision = std::string(vocarium_converter_revision_from_build());
  }
  // Taken separately from the services: a managed state is used even when no services were
  // supplied with it.
  if (managed != nullptr) setup.state = managed->state;
  // An empty path counts as not set; a path supplied by the managed services is kept.
  if (setup.services.voices_dir.empty()) setup.services.voices_dir = voices_dir(paths);
  if (setup.services.voice_library_file.empty()) setup.services.voice_library_file = voice_library_path(paths);
  if (!setup.services.emit) setup.services.emit = session_events(handle);
  if (!setup.services.probe) {
    // The default probe has a worker inspect the model, with the runtime chosen by the resolver at
    // the time of the call.
    setup.services.probe = [](const std::string& path) {
      return probe_model_via_worker(probe_runtime_resolver(), path, WorkerSpawnOptions{});
    };
  }
  return setup;
}

// Runs `job` (returning expected<std::string JSON text or void, code>) on the blocking pool.
template <class Job>
void answer_from_pool(commands::TaskReply reply, Job job) {
  // Two layers of result arrive here. The outer one says whether the job ended normally on the
  // pool, and its failure becomes kImportStorageUnavailable; the inner one is the job's own
  // result, whose code is passed on unchanged.
  reply.runtime().spawn_blocking(std::move(job), [reply](auto ended) {
    if (!ended) return reply(commands::fail(kImportStorageUnavailable));
    if (!*ended) return reply(commands::fail(ended->error()));
    // Chosen at compile time from the job's value type: a job that returns no value gets an empty
    // reply. The text of the other kind is already JSON and is moved, not copied.
    if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(*ended)>::value_type>) {
      reply(commands::Reply());
    } else {
      reply(commands::Reply::text(std::move(**ended)));
    }
  });
}

// The reference stays valid only as long as `setup`, when the state is a managed one. The jobs
// below meet this by owning their Setup.
ImportState& state_of(const Setup& setup) { return setup.state ? *setup.state : vocarium_import_state(); }

// The arguments after the lambda must follow the order of its parameters: handle, paths, then the
// named values. This holds for every binder here.
void bind_prepare(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "prepare_vocarium_voice_import", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths, std::string catalog_id,
         std::string job_id) {
        // setup_for runs while the lambda is being built, so `handle` and `paths` are read before
        // the job starts and are not captured. Capturing them by reference would tie the job to
        // objects that it does not own.
        answer_from_pool(std::move(reply), [setup = setup_for(handle, paths), catalog_id = std::move(catalog_id),
                                            job_id = std::move(job_id)] {
          return prepare_import_job(state_of(setup), setup.services, catalog_id, job_id);
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"}, commands::Arg<std::string>{"catalogId"},
      commands::Arg<std::string>{"jobId"});
}

void bind_commit(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "commit_vocarium_voice_import", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths, std::string job_id,
         std::string name) {
        answer_from_pool(std::move(reply), [setup = setup_for(handle, paths), job_id = std::move(job_id),
                                            name = std::move(name)] {
          // `setup` is captured by value, so the job's lambda also owns the services that the
          // commit uses.
          return commit_import_job(state_of(setup), setup.services, job_id, name);
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"}, commands::Arg<std::string>{"jobId"},
      commands::Arg<std::string>{"name"});
}

void bind_cancel(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "cancel_vocarium_voice_import", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths, std::string job_id) {
        answer_from_pool(std::move(reply), [setup = setup_for(handle, paths), job_id = std::move(job_id)] {
          // Cancelling needs only the shared state and the job id, so the state must be the same
          // one that the prepare command used.
          return cancel_import_job(state_of(setup), job_id);
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"}, commands::Arg<std::string>{"jobId"});
}

void bind_read_checkpoint(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "read_vocarium_import_checkpoint", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths, std::string job_id) {
        // Does not use answer_from_pool, because that would send the string as JSON text. The
        // checkpoint goes out as raw bytes, with the same two failure cases handled in the same
        // way.
        reply.runtime().spawn_blocking(
            [setup = setup_for(handle, paths), job_id = std::move(job_id)] {
              return read_import_checkpoint(state_of(setup), setup.services, job_id);
            },
            [reply](std::expected<std::expected<std::string, std::string_view>, base::JobEnded> ended) {
              if (!ended) return reply(commands::fail(kImportStorageUnavailable));
              if (!*ended) return reply(commands::fail(ended->error()));
              reply.bytes(std::move(**ended));
            });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"}, commands::Arg<std::string>{"jobId"});
}

// The request body is the model itself, so there are no named arguments; what describes it,
// including the job id, travels in the headers.
void bind_write_onnx(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "write_vocarium_import_onnx", context, std::move(call),
      [](commands::TaskReply reply, const commands::AppHandle& handle, platform::Paths& paths,
         std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body) {
        answer_from_pool(std::move(reply), [setup = setup_for(handle, paths), headers = std::move(headers),
                                            body = std::move(body)]() -> std::expected<std::string, std::string_view> {
          // A body that is no byte payload is no converted model; the job id is still tested first.
          static const std::string kNoBody;
          // Both branches are constant strings that already exist, so choosing between them does
          // not copy a large body.
          auto written = write_import_onnx(state_of(setup), setup.services, headers, body ? *body : kNoBody);
          return written;
        });
      },
      commands::Handle{}, commands::State<platform::Paths>{"app"}, commands::RequestHeaders{}, commands::RawBody{});
}

}  // namespace

// Each name here is also passed to run_task inside its binder; rename both together.
void register_vocarium_import_commands(commands::CommandRegistry& registry) {
  registry.bind("prepare_vocarium_voice_import", &bind_prepare);
  registry.bind("commit_vocarium_voice_import", &bind_commit);
  registry.bind("cancel_vocarium_voice_import", &bind_cancel);
  registry.bind("read_vocarium_import_checkpoint", &bind_read_checkpoint);
  registry.bind("write_vocarium_import_onnx", &bind_write_onnx);
}

}  // namespace kivo::app::vocarium
