/*
 * Turns a bundle folder into a ready BeatriceBundle, or into the first error met on the way.
 * load_beatrice_bundle reads the manifest text, parse_manifest checks its shape, and the loader
 * then compares its values with what this runtime supports. Listed files are hashed by digest_file
 * before open_graph creates any session, so a mismatch costs no graph loading. Results stay in
 * local variables until everything has succeeded, and an early return releases them.
 */
#include "kivo-beatrice/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "bundle_impl.h"
#include "kivo-base/files.h"
#include "kivo-base/json_record.h"
#include "kivo-base/sha256.h"

namespace kivo::beatrice {
namespace {

namespace json = base::json;

// The manifest is a few hundred bytes; nothing this runtime reads is anywhere near this.
constexpr std::uint64_t kManifestReadCap = 1 << 20;
constexpr std::size_t kDigestChunkBytes = 8192;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// A missing key and a value of the wrong type give different messages, both worded by the JSON
// helpers.
template <class T>
Result<T> field(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return fail(json::missing_field(key));
  auto value = json::read_value<T>(*found);
  if (!value) return fail(value.error());
  return std::move(*value);
}

// The digest is only required to be a string here. Its form is not checked, so one written in
// upper case is accepted now and later fails as a checksum mismatch, because digest_file produces
// lower case.
Result<std::map<std::string, std::string>> graphs_field(const json::Value& object) {
  const auto found = object.find("graphs");
  if (found == object.end()) return fail(json::missing_field("graphs"));
  if (!found->is_object()) return fail(json::invalid_type(*found, "a map"));
  std::map<std::string, std::string> graphs;
  for (const auto& [name, digest] : found->items()) {
    if (!digest.is_string()) return fail(json::invalid_type(digest, "a string"));
    graphs[name] = digest.get<std::string>();
  }
  return graphs;
}

// The file's SHA-256 in lower-case hex, read 8192 bytes at a time. Opening fails with "open {path}"
// and the system's text as cause; a read error is the system's text itself.
Result<std::string> digest_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fmt::format("open {}", path.string()), system_text(errno));
  base::Sha256Stream hasher;
  char chunk[kDigestChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // An interrupted read has consumed nothing, so it is simply repeated and no bytes are hashed
      // twice.
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail(system_text(error));
    }
    // Zero means end of file, while a short read just feeds fewer bytes to the hash. An empty file
    // gets the digest of no bytes.
    if (n == 0) break;
    hasher.update(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return base::sha256_hex(hasher.finish());
}

// Opens one graph with two intra-op threads, one inter-op thread and sequential execution on the
// runtime's default CPU provider; each step's failure carries the runtime's message.
Result<core::Session> open_graph(const std::filesystem::path& path) {
  core::CpuSessionSetup setup;
  setup.spinning_off = false;
  setup.intra_op_threads = 2;
  setup.inter_op_threads = 1;
  setup.sequential_execution = true;
  // Passed by address so that a failure can be matched to the setup step it came from. Starting at
  // Builder gives it a defined value from the outset.
  core::SessionStep step = core::SessionStep::Builder;
  auto session = core::open_cpu_session_unwrapped(path.string(), setup, &step);
  if (session) return std::move(*session);
  const std::string& message = session.error().text;
  switch (step) {
    case core::SessionStep::Builder:
      return fail(fmt::format("ORT session builder: {}", message));
    case core::SessionStep::OptimizationLevel:
    case core::SessionStep::Spinning:
      return fail(fmt::format("ORT optimization setting: {}", message));
    case core::SessionStep::IntraOpThreads:
      return fail(fmt::format("ORT intra-op threads: {}", message));
    case core::SessionStep::InterOpThreads:
      return fail(fmt::format("ORT inter-op threads: {}", message));
    case core::SessionStep::SequentialExecution:
      return fail(fmt::format("ORT sequential execution: {}", message));
    // A load failure leaves the switch for the return below, which names the path and puts the
    // runtime's text in the cause. display() therefore omits that text and display_alternate()
    // shows it, whereas the setup failures above carry it in the message itself.
    case core::SessionStep::Load:
      break;
  }
  return fail(fmt::format("load {}", path.string()), message);
}

}  // namespace

// Fields are read in a fixed order, so with several faults the earliest in that order is reported.
// Values are not judged here: an unknown schema or a wrong rate still parses and is refused by
// load_beatrice_bundle.
Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = json::parse(text, json::ReadOptions(json::DuplicateKeys::kRefuseAtTopLevel));
  if (!doc) return fail(doc.error().text());
  if (!doc->is_object()) return fail(json::invalid_type(*doc, "struct Manifest"));
  Manifest m;
  auto schema = field<std::string>(*doc, "schema");
  if (!schema) return std::unexpected(schema.error());
  auto format = field<std::string>(*doc, "beatrice_format");
  if (!format) return std::unexpected(format.error());
  auto frames = field<std::uint64_t>(*doc, "frames_per_call");
  if (!frames) return std::unexpected(frames.error());
  auto input_rate = field<std::uint64_t>(*doc, "input_sample_rate");
  if (!input_rate) return std::unexpected(input_rate.error());
  auto output_rate = field<std::uint64_t>(*doc, "output_sample_rate");
  if (!output_rate) return std::unexpected(output_rate.error());
  auto speakers = field<std::uint64_t>(*doc, "speaker_count");
  if (!speakers) return std::unexpected(speakers.error());
  auto graphs = graphs_field(*doc);
  if (!graphs) return std::unexpected(graphs.error());
  m.schema = std::move(*schema);
  m.beatrice_format = std::move(*format);
  m.frames_per_call = *frames;
  m.input_sample_rate = *input_rate;
  m.output_sample_rate = *output_rate;
  m.speaker_count = *speakers;
  m.graphs = std::move(*graphs);
  return m;
}

// The special members are defined here because Impl is complete in this file, while the public
// header only declares it. Defaulting the destructor in the header would make unique_ptr delete an
// incomplete type, which does not compile.
BeatriceBundle::BeatriceBundle() = default;
BeatriceBundle::BeatriceBundle(BeatriceBundle&&) noexcept = default;
BeatriceBundle& BeatriceBundle::operator=(BeatriceBundle&&) noexcept = default;
BeatriceBundle::~BeatriceBundle() = default;

Result<BeatriceBundle> load_beatrice_bundle(const std::filesystem::path& dir) {
  const std::filesystem::path manifest_path = dir / "manifest.json";
  auto text = base::read_file_capped(manifest_path, kManifestReadCap);
  if (!text) {
    // A system failure gives the operating system's own text as cause. Other kinds of read failure
    // use the reader's wording, still under the "open" message.
    const auto* io = std::get_if<base::CappedReadError::Io>(&text.error().kind);
    const std::string cause = io != nullptr ? io->error.message() : text.error().text();
    return fail(fmt::format("open {}", manifest_path.string()), cause);
  }
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(manifest.error());

  if (manifest->schema != kBundleSchema) return fail(fmt::format("unsupported runtime manifest {}", manifest->schema));
  if (manifest->beatrice_format != kBeatriceFormat) {
    return fail(fmt::format("unsupported Beatrice format {}", manifest->beatrice_format));
  }
  if (manifest->input_sample_rate != kInputSampleRate) return fail("input rate mismatch");
  if (manifest->output_sample_rate != kOutputSampleRate) return fail("output rate mismatch");
  // Six frames are refused and seven are accepted.
  if (manifest->frames_per_call < 7) return fail("graph context is too short");

  // The map is ordered by name, so when several files are wrong the first in byte order is
  // reported, for example acoustic.onnx before phone.onnx.
  for (const auto& [name, expected] : manifest->graphs) {
    const std::filesystem::path path = dir / name;
    auto digest = digest_file(path);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != expected) return fail(fmt::format("checksum mismatch for {}", path.string()));
  }

  auto phone = open_graph(dir / "phone.onnx");
  if (!phone) return std::unexpected(phone.error());
  auto pitch = open_graph(dir / "pitch.onnx");
  if (!pitch) return std::unexpected(pitch.error());
  auto acoustic = open_graph(dir / "acoustic.onnx");
  if (!acoustic) return std::unexpected(acoustic.error());

  BeatriceBundle bundle;
  bundle.manifest = std::move(*manifest);
  // All three arguments have the same type, so swapping two would still compile and run the wrong
  // graph at that stage. Keep the order phone, pitch, acoustic in step with Impl's constructor.
  bundle.impl = std::make_unique<BeatriceBundle::Impl>(std::move(*phone), std::move(*pitch), std::move(*acoustic));
  return bundle;
}

}  // namespace kivo::beatrice
