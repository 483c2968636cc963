// The runtime manifest: strict reading, the validation rules in order, the canonical bytes and the
// Ed25519 signature (with a key pair made for each test run), the trusted entry with its
// compatibility correction, and the installed manifest file.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/runtime_package/runtime_manifest.h"
#include "config_test_support.h"
#include "kivo-base/base64.h"
#include "kivo-base/json_write.h"
#include "kivo-base/sha256.h"
#include "runtime_package_test_support.h"

namespace kivo::app::runtime_manifest_test {
namespace {

namespace fs = std::filesystem;
using K = RuntimePackageErrorKind;

const std::string kDigest(64, 'a');

using KeyPair = testing::RuntimeKeyPair;

KeyPair make_key(std::string id) { return testing::make_runtime_key(std::move(id)); }

void sign(RuntimeManifest& manifest, const KeyPair& key) {
  const std::string algorithm = manifest.signature.algorithm;
  testing::sign_runtime_manifest(manifest, key);
  manifest.signature.algorithm = algorithm;
}

RuntimeManifest make_manifest() {
  RuntimeManifest m;
  m.schema_version = 1;
  m.package_id = "nvidia-cuda";
  m.package_version = "1.24.4-cu12-cudnn9.1";
  m.architecture = "x86_64-unknown-linux-gnu";
  m.app_version_range = ">=1.2.0 <2.0.0";
  m.ort_version = "1.24.4";
  m.cuda_major = 12;
  m.cuda_minimum_minor = 8;
  m.cudnn_major = 9;
  m.providers = {"cpu", "cuda"};
  for (const auto name : kRequiredRuntimeFiles) m.files.push_back({std::string(name), 100, kDigest, "onnxruntime-mit"});
  m.files.push_back({"libcudart.so.12", 50, kDigest, "nvidia-cuda-eula"});
  m.licenses = {{"onnxruntime-mit", "onnxruntime-LICENSE.txt", 10, kDigest},
                {"nvidia-cuda-eula", "cuda-EULA.txt", 10, kDigest}};
  m.package_size_bytes = 1000;
  m.package_sha256 = kDigest;
  m.signature = {"ed25519", "placeholder", base::base64_encode(std::string(64, 'x'))};
  return m;
}

std::string text_of(const RuntimeManifest& m) { return write_runtime_manifest(m); }

TEST(RuntimeManifestTest, StrictReading) {
  auto value = base::json::parse(text_of(make_manifest()));
  ASSERT_TRUE(value);
  ASSERT_TRUE(parse_runtime_manifest(text_of(make_manifest())));
  EXPECT_EQ(*parse_runtime_manifest(text_of(make_manifest())), make_manifest());

  struct Case {
    const char* name;
    std::function<std::string()> text;
    std::string contains;
  };
  auto edited = [&](std::function<void(base::json::Value&)> edit) {
    return [value = *value, edit] {
      auto copy = value;
      edit(copy);
      return base::json::write_compact(copy);
    };
  };
  const std::vector<Case> cases{
      {"comment at the top", edited([](auto& v) { v["comment"] = "x"; }), "unknown field `comment`, expected one of `schemaVersion`"},
      {"comment in a file", edited([](auto& v) { v["files"][0]["comment"] = "x"; }), "unknown field `comment`, expected one of `name`"},
      {"missing member", edited([](auto& v) { v.erase("ortVersion"); }), "missing field `ortVersion`"},
      {"schema as float", edited([](auto& v) { v["schemaVersion"] = 1.0; }), "invalid type: floating point `1.0`"},
      {"negative size", edited([](auto& v) { v["packageSizeBytes"] = -1; }), "invalid value"},
      {"u32 overflow", edited([](auto& v) { v["cudaMajor"] = 4294967296ull; }), "invalid value"},
      {"repeated packageId",
       [&] {
         std::string text = text_of(make_manifest());
         text.insert(1, "\"packageId\": \"nvidia-cuda\",");
         return text;
       },
       "duplicate field `packageId`"},
      {"trailing text", [&] { return text_of(make_manifest()) + " x"; }, "trailing characters"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_runtime_manifest(c.text());
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind, K::ManifestJson) << c.name;
    EXPECT_NE(parsed.error().text().find(c.contains), std::string::npos) << c.name << ": " << parsed.error().text();
    EXPECT_TRUE(parsed.error().text().starts_with("runtime manifest JSON is invalid: ")) << c.name;
  }
}

TEST(RuntimeManifestTest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(RuntimeManifest&)> edit;
    std::string error;  // the whole text; empty: valid
  };
  auto files = [](std::size_t count) {
    return [count](RuntimeManifest& m) {
      while (m.files.size() < count) m.files.push_back({"lib" + std::to_string(m.files.size()) + ".so", 1, kDigest, "onnxruntime-mit"});
    };
  };
  auto licenses = [](std::size_t count) {
    return [count](RuntimeManifest& m) {
      while (m.licenses.size() < count) {
        const auto n = std::to_string(m.licenses.size());
        m.licenses.push_back({"l" + n, "l" + n + ".txt", 1, kDigest});
      }
    };
  };
  const std::string im = "invalid manifest: ";
  const std::vector<Case> cases{
      {"valid", [](auto&) {}, ""},
      {"schema 2", [](auto& m) { m.schema_version = 2; }, im + "unsupported schema version"},
      {"package id hides architecture",
       [](auto& m) {
         m.package_id = "NVIDIA-cuda";
         m.architecture = "x";
       },
       im + "unexpected package ID"},
      {"blank version", [](auto& m) { m.package_version = "   "; }, im + "version fields must not be empty"},
      {"blank ort", [](auto& m) { m.ort_version = "\u3000"; }, im + "version fields must not be empty"},
      {"leading space", [](auto& m) { m.package_version = " 1.0"; }, im + "runtime package version is not a safe path segment"},
      {"dots", [](auto& m) { m.package_version = ".."; }, im + "runtime package version is not a safe path segment"},
      {"windows architecture", [](auto& m) { m.architecture = "x86_64-pc-windows-msvc"; },
       im + "package architecture does not match the application"},
      {"cuda 13", [](auto& m) { m.cuda_major = 13; }, im + "package does not meet the CUDA 12.8+/cuDNN 9 baseline"},
      {"minor 7", [](auto& m) { m.cuda_minimum_minor = 7; }, im + "package does not meet the CUDA 12.8+/cuDNN 9 baseline"},
      {"minor 9", [](auto& m) { m.cuda_minimum_minor = 9; }, ""},
      {"cudnn 8", [](auto& m) { m.cudnn_major = 8; }, im + "package does not meet the CUDA 12.8+/cuDNN 9 baseline"},
      {"caret range", [](auto& m) { m.app_version_range = "^1.2.0"; },
       im + "appVersionRange must use explicit conjunction comparators"},
      {"providers upper", [](auto& m) { m.providers = {"CUDA", "cpu"}; }, ""},
      {"cpu only", [](auto& m) { m.providers = {"cpu"}; }, im + "providers must contain CPU and CUDA exactly once"},
      {"cpu twice", [](auto& m) { m.providers = {"cpu", "cuda", "cpu"}; }, im + "providers must contain CPU and CUDA exactly once"},
      {"cpu both cases", [](auto& m) { m.providers = {"cpu", "CPU", "cuda"}; },
       im + "providers must contain CPU and CUDA exactly once"},
      {"4 GiB archive", [](auto& m) { m.package_size_bytes = 4'294'967'296; }, ""},
      {"empty archive", [](auto& m) { m.package_size_bytes = 0; }, im + "packageSizeBytes exceeds the 4 GiB archive limit"},
      {"archive over 4 GiB", [](auto& m) { m.package_size_bytes = 4'294'967'297; },
       im + "packageSizeBytes exceeds the 4 GiB archive limit"},
      {"upper digest", [](auto& m) { m.package_sha256 = std::string(64, 'F'); }, ""},
      {"short digest", [](auto& m) { m.package_sha256 = std::string(63, 'a'); },
       im + "packageSha256 must be a 64-character hexadecimal digest"},
      {"upper algorithm", [](auto& m) { m.signature.algorithm = "Ed25519"; }, ""},
      {"rsa", [](auto& m) { m.signature.algorithm = "rsa"; }, im + "signature metadata must identify an Ed25519 key"},
      {"blank key id", [](auto& m) { m.signature.key_id = " \t"; }, im + "signature metadata must identify an Ed25519 key"},
      {"no padding",
       [](auto& m) {
         m.signature.value.pop_back();
         m.signature.value.pop_back();
       },
       im + "signature value must be valid base64"},
      {"63 bytes", [](auto& m) { m.signature.value = base::base64_encode(std::string(63, 'x')); },
       im + "Ed25519 signatures must contain 64 bytes"},
      {"no files", [](auto& m) { m.files.clear(); }, im + "runtime package file count is outside the supported limit"},
      {"129 files before licences",
       [&](auto& m) {
         files(129)(m);
         m.licenses[0].id = "bad id";
       },
       im + "runtime package file count is outside the supported limit"},
      {"no licences", [](auto& m) { m.licenses.clear(); }, im + "runtime package license count is outside the supported limit"},
      {"65 licences", licenses(65), im + "runtime package license count is outside the supported limit"},
      {"128 files 64 licences",
       [&](auto& m) {
         files(128)(m);
         licenses(64)(m);
       },
       ""},
      {"licence id unsafe", [](auto& m) { m.licenses[0].id = "a b"; }, im + "runtime license ID is not a safe identifier"},
      {"licence id 65", [](auto& m) { m.licenses[1].id = std::string(65, 'a'); }, im + "runtime license ID is not a safe identifier"},
      {"licence name unsafe", [](auto& m) { m.licenses[1].file_name = "../x"; }, "unsafe runtime filename: ../x"},
      {"licence id twice", [](auto& m) { m.licenses[1].id = "onnxruntime-mit"; }, im + "runtime license IDs must be unique"},
      {"licence name twice", [](auto& m) { m.licenses[1].file_name = "ONNXRUNTIME-license.txt"; },
       im + "runtime license filenames must be unique ignoring case"},
      {"licence over 1 MiB", [](auto& m) { m.licenses[1].size_bytes = 1'048'577; },
       im + "every runtime license needs a bounded size and SHA-256"},
      {"file name unsafe", [](auto& m) { m.files[3].name = "a:b"; }, "unsafe runtime filename: a:b"},
      {"file name twice", [](auto& m) { m.files[3].name = "LIBONNXRUNTIME.so"; },
       im + "runtime filenames must be unique ignoring case"},
      {"licence id case", [](auto& m) { m.files[3].license_id = "NVIDIA-cuda-eula"; },
       im + "every runtime file needs bounded size, SHA-256, and a declared license"},
      {"empty file", [](auto& m) { m.files[3].size_bytes = 0; },
       im + "every runtime file needs bounded size, SHA-256, and a declared license"},
      {"4 GiB file", [](auto& m) { m.files[3].size_bytes = 4'294'967'296; },
       im + "runtime package exceeds extracted size or entry limits"},
      {"required upper case",
       [](auto& m) {
         for (std::size_t i = 0; i < 3; ++i) {
           for (char& c : m.files[i].name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
       },
       ""},
      {"cuda provider library missing", [](auto& m) { m.files.erase(m.files.begin() + 2); },
       im + "required CPU/CUDA runtime files are missing"},
  };
  for (const auto& c : cases) {
    RuntimeManifest m = make_manifest();
    c.edit(m);
    auto valid = validate_runtime_manifest(m);
    EXPECT_EQ(valid ? "" : valid.error().text(), c.error) << c.name;
  }
}

TEST(RuntimeManifestTest, CanonicalJson) {
  std::string out;
  ASSERT_TRUE(write_canonical_json(base::json::Value(9'007'199'254'740'991ull), out));
  EXPECT_EQ(out, "9007199254740991");
  out.clear();
  auto too_big = write_canonical_json(base::json::Value(9'007'199'254'740'992ull), out);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "runtime manifest cannot be canonicalized: integer exceeds the RFC 8785 interoperable range");
  out.clear();
  EXPECT_EQ(write_canonical_json(base::json::Value(-1), out).error().detail, "only unsigned manifest integers are supported");
  out.clear();
  EXPECT_EQ(write_canonical_json(base::json::Value(0.5), out).error().detail, "only unsigned manifest integers are supported");

  out.clear();
  auto value = base::json::parse(R"({"b":[true,null,"a\/\u0001\u001f\b\t\n\f\r\"\\é😀"],"a":{"\uffff":1,"😀":2}})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(write_canonical_json(*value, out));
  // U+1F600 sorts as its surrogate pair, before U+FFFF.
  EXPECT_EQ(out, "{\"a\":{\"😀\":2,\"\uffff\":1},\"b\":[true,null,\"a/\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\é😀\"]}");

  auto canonical = canonical_runtime_manifest_bytes(make_manifest());
  ASSERT_TRUE(canonical);
  EXPECT_TRUE(canonical->starts_with("{\"appVersionRange\":\">=1.2.0 <2.0.0\",\"architecture\":"));
  EXPECT_NE(canonical->find("{\"licenseId\":\"onnxruntime-mit\",\"name\":\"libonnxruntime.so\",\"sha256\":"), std::string::npos);
  EXPECT_EQ(canonical->find_first_of("\t\n"), std::string::npos);
  EXPECT_EQ(canonical->find(", "), std::string::npos);
  EXPECT_EQ(canonical->find("signature"), std::string::npos);
  RuntimeManifest other_signature = make_manifest();
  other_signature.signature = {"ED25519", "other", "AAAA"};
  EXPECT_EQ(*canonical_runtime_manifest_bytes(other_signature), *canonical);
  RuntimeManifest huge = make_manifest();
  huge.package_size_bytes = 9'007'199'254'740'992ull;
  EXPECT_EQ(canonical_runtime_manifest_bytes(huge).error().kind, K::ManifestCanonicalization);
}

class RuntimeManifestSignatureTest : public ::testing::Test {
 protected:
  KeyPair key_ = make_key("kivo-test-signing-01");
  std::vector<TrustedRuntimeKey> keys_{key_.trusted};

  RuntimeManifest signed_manifest() {
    RuntimeManifest m = make_manifest();
    sign(m, key_);
    return m;
  }
  RuntimePackageResult<RuntimeManifest> load(std::string_view text,
                                             const std::optional<RuntimeManifestCorrection>& correction = std::nullopt) {
    return load_trusted_runtime_manifest(text, keys_, correction);
  }
};

TEST_F(RuntimeManifestSignatureTest, TextFormDoesNotMatterValuesDo) {
  const RuntimeManifest m = signed_manifest();
  const std::string pretty = text_of(m);
  ASSERT_TRUE(load(pretty));
  EXPECT_EQ(*load(pretty), m);
  // Compact, with members in byte order, and a character written as an escape.
  std::string compact = base::json::write_compact(*base::json::parse(pretty));
  ASSERT_TRUE(load(compact));
  const auto at = compact.find("1.24.4\"");
  compact.replace(at, 1, "\\u0031");
  ASSERT_TRUE(load(compact)) << load(compact).error().text();
  RuntimeManifest upper = m;
  upper.signature.algorithm = "ED25519";
  EXPECT_TRUE(load(text_of(upper)));

  struct Case {
    const char* name;
    std::function<void(RuntimeManifest&)> edit;
    std::string error;
  };
  const std::vector<Case> cases{
      {"file size", [](auto& x) { x.files[3].size_bytes += 1; }, "runtime manifest signature is invalid"},
      {"provider case", [](auto& x) { x.providers[1] = "CUDA"; }, "runtime manifest signature is invalid"},
      {"range", [](auto& x) { x.app_version_range = ">=1.0.0"; }, "runtime manifest signature is invalid"},
      {"key id case", [](auto& x) { x.signature.key_id = "KIVO-test-signing-01"; },
       "untrusted runtime signing key: KIVO-test-signing-01"},
      {"other signature", [](auto& x) { x.signature.value = base::base64_encode(std::string(64, '\1')); },
       "runtime manifest signature is invalid"},
  };
  for (const auto& c : cases) {
    RuntimeManifest changed = m;
    c.edit(changed);
    auto loaded = load(text_of(changed));
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(load_trusted_runtime_manifest(pretty, {}, std::nullopt).error().text(),
            "untrusted runtime signing key: kivo-test-signing-01");
  std::vector<TrustedRuntimeKey> twice{key_.trusted, key_.trusted};
  EXPECT_EQ(load_trusted_runtime_manifest(pretty, twice, std::nullopt).error().kind, K::UntrustedSigningKey);
  // Called alone, the check still refuses a bad algorithm.
  RuntimeManifest rsa = m;
  rsa.signature.algorithm = "rsa";
  EXPECT_EQ(verify_runtime_manifest_signature(rsa, keys_).error().kind, K::InvalidSignature);
}

TEST_F(RuntimeManifestSignatureTest, SizeLimit) {
  std::string text = text_of(signed_manifest());
  text.resize(1'048'576, ' ');
  EXPECT_TRUE(load(text));
  text.push_back(' ');
  EXPECT_EQ(load(text).error().text(), "runtime archive exceeds safety limits: manifest exceeds 1 MiB");
  EXPECT_EQ(load("").error().kind, K::ManifestJson);
}

TEST_F(RuntimeManifestSignatureTest, CompatibilityCorrection) {
  const RuntimeManifest published = signed_manifest();
  RuntimeManifest corrected = make_manifest();
  corrected.app_version_range = ">=1.0.0 <3.0.0";
  sign(corrected, key_);
  const std::string digest = base::sha256_hex(base::sha256(*canonical_runtime_manifest_bytes(published)));
  const RuntimeManifestCorrection correction{digest, text_of(corrected)};

  // Re-indented and reordered, the published manifest is still recognised and replaced.
  const std::string reordered = base::json::write_compact(*base::json::parse(text_of(published)));
  auto loaded = load(reordered, correction);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, corrected);

  RuntimeManifest other = make_manifest();
  other.package_version = "2.0.0";
  sign(other, key_);
  EXPECT_EQ(*load(text_of(other), correction), other);

  RuntimeManifest resized = corrected;
  resized.files[0].size_bytes = 101;
  sign(resized, key_);
  EXPECT_EQ(load(reordered, RuntimeManifestCorrection{digest, text_of(resized)}).error().text(),
            "invalid manifest: compatibility correction changes runtime contents or signer");

  const KeyPair second = make_key("kivo-test-signing-02");
  keys_.push_back(second.trusted);
  RuntimeManifest other_signer = corrected;
  sign(other_signer, second);
  EXPECT_EQ(load(reordered, RuntimeManifestCorrection{digest, text_of(other_signer)}).error().text(),
            "invalid manifest: compatibility correction changes runtime contents or signer");

  RuntimeManifest badly_signed = corrected;
  badly_signed.app_version_range = ">=1.0.0 <4.0.0";
  EXPECT_EQ(load(reordered, RuntimeManifestCorrection{digest, text_of(badly_signed)}).error().text(),
            "runtime manifest signature is invalid");
}

class InstalledManifestTest : public testing::TempFolderTest {};

TEST_F(InstalledManifestTest, ReadsThroughTheTrustedEntry) {
  const KeyPair key = make_key("kivo-test-signing-01");
  const std::vector<TrustedRuntimeKey> keys{key.trusted};
  RuntimeManifest m = make_manifest();
  sign(m, key);
  const fs::path dir = fs::canonical(folder_);
  std::ofstream(dir / "runtime-manifest.json", std::ios::binary) << text_of(m);
  ASSERT_TRUE(load_installed_manifest_file(dir, keys));
  EXPECT_EQ(*load_installed_manifest_file(dir, keys), m);
  EXPECT_EQ(load_installed_manifest_file(dir, {}).error().kind, K::UntrustedSigningKey);

  std::ofstream(dir / "runtime-manifest.json", std::ios::binary | std::ios::trunc).flush();
  EXPECT_EQ(load_installed_manifest_file(dir, keys).error().text(),
            "invalid manifest: installed runtime manifest exceeds its bounded size");
  fs::remove(dir / "runtime-manifest.json");
  EXPECT_EQ(load_installed_manifest_file(dir, keys).error().kind, K::Io);
  std::ofstream(dir / "real.json") << text_of(m);
  fs::create_symlink(dir / "real.json", dir / "runtime-manifest.json");
  EXPECT_EQ(load_installed_manifest_file(dir, keys).error().text(),
            "invalid manifest: runtime manifest must be a real file");
}

TEST(RuntimeManifestBuildTest, DefaultBuildTrustsNoKey) {
  EXPECT_TRUE(trusted_runtime_manifest_keys().empty());
  EXPECT_FALSE(runtime_manifest_correction());
}

}  // namespace
}  // namespace kivo::app::runtime_manifest_test
