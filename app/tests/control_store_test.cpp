// The control server's stored files: the paired clients and the TLS identity in the owner-only
// private folder.
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/control/control_server/auth/control_clients.h"
#include "app/control/control_server/transport/control_identity.h"
#include "app/tests/config_test_support.h"
#include "kivo-base/base64.h"
#include "kivo-base/files.h"
#include "kivo-base/sha256.h"
#include "kivo-base/uuid.h"
#include "platform/secret_store.h"

namespace kivo::app::control_store_test {
namespace {

namespace fs = std::filesystem;

// Runs the control server's stored files through real ones in a temporary folder: the table of
// paired clients first, the TLS identity after it. The tests save or plant a file, load it through
// the production functions, then compare the value or error, the bytes left on disk and the
// permission bits. Files planted by hand go through the owner-only helpers, so a refusal comes
// from the text and not from its permissions. Refused files must stay byte for byte as they were,
// which is why many checks read the file again after the load.
std::string read_all(const fs::path& path) { return base::read_file_capped(path, 1 << 20).value_or(""); }
// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the zeroed struct
// gives 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// A client that passes the load rules when its id is a UUID: 43 characters is the accepted token
// hash length, while 42 and 44 are refused further down.
Client client(std::string id, std::string name = "Stream Deck", bool confirmed = true) {
  return Client{id, std::move(name), {ControlScope::kStateRead, ControlScope::kVoiceControl}, std::string(43, 'A'), 0,
                confirmed};
}

class ControlStoreTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, because the paths are built from its folder_.
    TempFolderTest::SetUp();
    paths_ = std::make_unique<platform::Paths>(testing::paths_under(folder_));
    // Only works out the path. The folder must not exist yet, since the first test checks that
    // loading does not create it.
    private_ = *control_private_dir_path(*paths_);
  }
  std::unique_ptr<platform::Paths> paths_;
  fs::path private_;
};

TEST_F(ControlStoreTest, ClientsAreSavedConfirmedOnlyInAnOwnerOnlyFolder) {
  // A missing file counts as an empty table, not as an error.
  EXPECT_EQ(load_control_clients(*paths_), ClientTable{});
  EXPECT_FALSE(fs::exists(private_)) << "loading creates nothing";

  ClientTable table;
  // Put in as b, a, c, while the expected text has a before b: the file is written in key order,
  // whatever the order of insertion.
  table["b0000000-0000-4000-8000-000000000002"] = client("b0000000-0000-4000-8000-000000000002", "Deck");
  table["a0000000-0000-4000-8000-000000000001"] = client("a0000000-0000-4000-8000-000000000001", "Phone");
  table["c0000000-0000-4000-8000-000000000003"] = client("c0000000-0000-4000-8000-000000000003", "Pending", false);
  ASSERT_TRUE(save_control_clients(*paths_, table).has_value());
  EXPECT_EQ(mode_of(private_), 0700u);
  EXPECT_EQ(mode_of(private_ / "clients.json"), 0600u);
  // Compares the exact text, so the order of the members, the compact layout and the scope names
  // are all part of the stored format. The unconfirmed client c is absent.
  EXPECT_EQ(read_all(private_ / "clients.json"),
            R"({"a0000000-0000-4000-8000-000000000001":{"id":"a0000000-0000-4000-8000-000000000001","name":"Phone",)"
            R"("scopes":["state_read","voice_control"],"tokenHash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
            R"("generation":0,"confirmed":true},"b0000000-0000-4000-8000-000000000002":{"id":)"
            R"("b0000000-0000-4000-8000-000000000002","name":"Deck","scopes":["state_read","voice_control"],)"
            R"("tokenHash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","generation":0,"confirmed":true}})");
  auto loaded = load_control_clients(*paths_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The pending client never reached the file, so it has to leave the expected table before the
  // two are compared whole.
  table.erase("c0000000-0000-4000-8000-000000000003");
  EXPECT_EQ(*loaded, table);

  // With nobody confirmed the save still succeeds and replaces the earlier two clients with an
  // empty object.
  ASSERT_TRUE(save_control_clients(*paths_, {{"x", client("x", "Only pending", false)}}).has_value());
  EXPECT_EQ(read_all(private_ / "clients.json"), "{}");
}

TEST_F(ControlStoreTest, AnyBrokenRuleRefusesTheWholeFile) {
  const std::string id = "a0000000-0000-4000-8000-000000000001";
  // Takes the outer key apart from the body, so that a case can make the key and the inner id
  // disagree.
  auto member = [&](const std::string& key, const std::string& body) { return "{\"" + key + "\":{" + body + "}}"; };
  // `scopes` is pasted in as raw JSON, quotes included, and `tail` carries the confirmed member,
  // so that a case can leave it out, repeat it or add another key after it.
  auto body = [&](const std::string& name, const std::string& scopes, const std::string& hash, const std::string& tail) {
    return "\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"scopes\":[" + scopes + "],\"tokenHash\":\"" + hash +
           "\",\"generation\":0" + tail;
  };
  const std::string hash(43, 'h');
  const std::string good = body("Deck", "\"state_read\"", hash, ",\"confirmed\":true");
  // Nine distinct clients, ids ending in 0 to 8, each valid by itself, so that only their number
  // can be the reason for refusal.
  std::string nine = "{";
  for (int i = 0; i < 9; ++i) {
    const std::string nth = "a0000000-0000-4000-8000-00000000000" + std::to_string(i);
    nine += (i ? "," : "") + ("\"" + nth + "\":{\"id\":\"" + nth + "\",\"name\":\"n\",\"scopes\":[],\"tokenHash\":\"" +
                              hash + "\",\"generation\":0,\"confirmed\":true}");
  }
  nine += "}";
  std::string eighty_bytes, eighty_one_bytes;
  for (int i = 0; i < 40; ++i) eighty_bytes += "\xC3\xA9";  // 40 characters, 80 bytes
  // 41 characters but 81 bytes: the limit on names counts bytes, not characters.
  eighty_one_bytes = eighty_bytes + "x";
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"good", member(id, good), true},
      {"white space around", "\n " + member(id, good) + " \n", true},
      {"80 bytes of two-byte characters", member(id, body(eighty_bytes, "", hash, ",\"confirmed\":true")), true},
      {"81 bytes", member(id, body(eighty_one_bytes, "", hash, ",\"confirmed\":true")), false},
      {"nine clients", nine, false},
      {"key differs from id", member("b0000000-0000-4000-8000-000000000002", good), false},
      {"id not a uuid", "{\"deck\":{" + body("Deck", "", hash, ",\"confirmed\":true").replace(7, id.size(), "deck") + "}}",
       false},
      {"token hash of 42", member(id, body("Deck", "", std::string(42, 'h'), ",\"confirmed\":true")), false},
      {"token hash of 44", member(id, body("Deck", "", std::string(44, 'h'), ",\"confirmed\":true")), false},
      {"six scopes",
       member(id, body("Deck", R"("state_read","state_read","state_read","state_read","state_read","state_read")", hash,
                       ",\"confirmed\":true")),
       false},
      {"unknown scope", member(id, body("Deck", "\"admin\"", hash, ",\"confirmed\":true")), false},
      {"not confirmed", member(id, body("Deck", "", hash, ",\"confirmed\":false")), false},
      {"extra key", member(id, body("Deck", "", hash, ",\"confirmed\":true,\"x\":1")), false},
      {"repeated key", member(id, body("Deck", "", hash, ",\"confirmed\":true,\"confirmed\":true")), false},
      {"missing key", member(id, body("Deck", "", hash, "")), false},
      {"negative generation", member(id, "\"id\":\"" + id + "\",\"name\":\"n\",\"scopes\":[],\"tokenHash\":\"" + hash +
                                             "\",\"generation\":-1,\"confirmed\":true"),
       false},
      {"trailing text", member(id, good) + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder with the right permissions.
    fs::remove_all(private_);
    ASSERT_TRUE(ensure_control_private_dir(*paths_).has_value());
    // Written directly and not through save_control_clients, which could not produce most of these
    // texts.
    ASSERT_TRUE(platform::write_owner_only_file(private_ / "clients.json", c.text).has_value());
    auto loaded = load_control_clients(*paths_);
    EXPECT_EQ(loaded.has_value(), c.loads) << (loaded ? "" : loaded.error());
    if (!c.loads) {
      // Every broken rule gives the same error; which one it was is not told.
      EXPECT_EQ(loaded.error(), kControlClientsInvalid);
      EXPECT_EQ(read_all(private_ / "clients.json"), c.text) << "a refused file stays";
    }
  }
}

TEST_F(ControlStoreTest, FilesOpenToOthersOrBehindLinksAreRefusedAndNotRepaired) {
  // An empty table is enough to make a valid folder and file for the cases to damage.
  ASSERT_TRUE(save_control_clients(*paths_, {}).has_value());
  const fs::path file = private_ / "clients.json";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void()> repair;
  };
  const Case cases[] = {
      {"file readable by the group", [&] { ::chmod(file.c_str(), 0640); }, [&] { ::chmod(file.c_str(), 0600); }},
      {"folder open to others", [&] { ::chmod(private_.c_str(), 0755); }, [&] { ::chmod(private_.c_str(), 0700); }},
      {"file is a link",
       [&] {
         // The target is the same valid file with its owner-only mode, so the link is the only
         // thing wrong.
         fs::rename(file, folder_ / "elsewhere.json");
         fs::create_symlink(folder_ / "elsewhere.json", file);
       },
       [&] {
         // Removes the link itself, not the file it points to, which then moves back.
         fs::remove(file);
         fs::rename(folder_ / "elsewhere.json", file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(load_control_clients(*paths_).error(), kControlStoragePermissions);
    // Selected by the case's name, so the two texts must stay the same or these checks no longer
    // run.
    if (std::string(c.name) == "folder open to others") {
      EXPECT_EQ(save_control_clients(*paths_, {}).error(), kControlStoragePermissions);
      EXPECT_EQ(mode_of(private_), 0755u) << "an existing folder is never re-protected";
    }
    c.repair();
    // Loading works again once the damage is undone, so the damage alone caused the refusal, and
    // the next case starts from a good state.
    EXPECT_TRUE(load_control_clients(*paths_).has_value());
  }
}

TEST_F(ControlStoreTest, ATableTooLargeToReadBackWritesNothing) {
  ClientTable small{{"a0000000-0000-4000-8000-000000000001", client("a0000000-0000-4000-8000-000000000001")}};
  ASSERT_TRUE(save_control_clients(*paths_, small).has_value());
  const std::string before = read_all(private_ / "clients.json");
  ClientTable large;
  // Eight clients stay below the refused nine, while their names alone come to 8 × 4,200 = 33,600
  // bytes.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "a0000000-0000-4000-8000-00000000000" + std::to_string(i);
    large[id] = client(id, std::string(4'200, 'n'));  // names beyond the 80-byte rule make the text grow
  }
  EXPECT_EQ(save_control_clients(*paths_, large).error(), kControlClientsInvalid);
  // The earlier file survives, so the refusal has to come before anything on disk is replaced.
  EXPECT_EQ(read_all(private_ / "clients.json"), before);
}

// ---- Identity ---------------------------------------------------------------------------------

TEST_F(ControlStoreTest, TheFirstTurnOnMakesTheIdentityAndLaterOnesReadItBack) {
  auto made = load_or_create_control_identity(*paths_);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->installation_id.size(), 36u);
  EXPECT_TRUE(base::is_uuid_text(made->installation_id));
  // UUID text may hold upper-case hex digits; the stored id must not.
  EXPECT_TRUE(std::none_of(made->installation_id.begin(), made->installation_id.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  EXPECT_EQ(mode_of(private_ / "identity.json"), 0600u);
  EXPECT_EQ(read_all(private_ / "identity.json"), control_identity_text(*made));
  EXPECT_TRUE(read_all(private_ / "identity.json").starts_with("{\"installationId\":"));

  auto der = decode_control_identity(*made);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(der->private_key.size(), 138u) << "PKCS#8 of a P-256 key without curve parameters";
  // d2i_X509 moves the pointer it is given, so it gets this separate one.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->certificate.data());
  std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der->certificate.size())),
                                                          &X509_free);
  ASSERT_NE(certificate, nullptr);
  // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
  EXPECT_EQ(X509_get_version(certificate.get()), 2);
  // Returns a newly allocated list that the caller frees, and null when the extension is missing
  // or occurs more than once.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_IPADD);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.iPAddress)), 4), std::string("\x7f\0\0\x01", 4));
  GENERAL_NAMES_free(names);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(X509_get_pubkey(certificate.get()), &EVP_PKEY_free);
  EXPECT_EQ(X509_verify(certificate.get(), public_key.get()), 1) << "self-signed";
  // A null time means now; -1 says that the start of validity is not in the future.
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(certificate.get()), nullptr), -1);

  auto fingerprint = certificate_fingerprint(made->certificate);
  ASSERT_TRUE(fingerprint.has_value());
  // The fingerprint covers the decoded DER bytes, not the base64 text: 32 hash bytes give 64 hex
  // digits.
  EXPECT_EQ(*fingerprint, base::sha256_hex(base::sha256(der->certificate)));
  EXPECT_EQ(fingerprint->size(), 64u);
  EXPECT_EQ(certificate_fingerprint("not base64!").error(), kControlIdentityInvalid);
  // Wrong padding is refused too: one byte needs "QQ==".
  EXPECT_EQ(certificate_fingerprint("QQ=").error(), kControlIdentityInvalid);

  auto again = load_or_create_control_identity(*paths_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *made);
}

TEST_F(ControlStoreTest, ABrokenIdentityIsRefusedAndLeftOnDisk) {
  const Identity good = *generate_control_identity();
  const std::string id = good.installation_id;
  const std::string cert = good.certificate;
  const std::string key = good.private_key;
  auto object = [](const std::string& inside) { return "{" + inside + "}"; };
  const std::string members = R"("installationId":")" + id + R"(","certificate":")" + cert + R"(","privateKey":")" + key + "\"";
  std::string padded = object(members);
  // Trailing spaces are valid JSON white space, so this file sits exactly on the size limit and
  // still loads, and one more space fails by size alone. The unsigned subtraction needs the object
  // to be shorter than 32,768 bytes.
  padded += std::string(32'768 - padded.size(), ' ');
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"good", object(members), true},
      {"exactly 32768 bytes", padded, true},
      {"32769 bytes", padded + " ", false},
      {"extra key", object(members + R"(,"x":"y")"), false},
      {"missing key", object(R"("installationId":")" + id + R"(","certificate":")" + cert + "\""), false},
      {"number for a string", object(R"("installationId":")" + id + R"(","certificate":1,"privateKey":")" + key + "\""), false},
      {"repeated key", object(members + R"(,"privateKey":")" + key + "\""), false},
      {"text after the object", object(members) + "x", false},
      {"id not a uuid", object(R"("installationId":"kivo","certificate":")" + cert + R"(","privateKey":")" + key + "\""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(private_);
    ASSERT_TRUE(ensure_control_private_dir(*paths_).has_value());
    ASSERT_TRUE(platform::write_owner_only_file(private_ / "identity.json", c.text).has_value());
    // An existing file that is refused must not be taken for a missing one: creating a new
    // identity here would overwrite the old key.
    auto loaded = load_or_create_control_identity(*paths_);
    EXPECT_EQ(loaded.has_value(), c.loads) << (loaded ? "" : loaded.error());
    if (!c.loads) {
      EXPECT_EQ(loaded.error(), kControlIdentityInvalid);
    }
    // Checked for the good cases as well: loading does not rewrite the padded file in compact
    // form.
    EXPECT_EQ(read_all(private_ / "identity.json"), c.text);
  }
  ::chmod((private_ / "identity.json").c_str(), 0644);
  // The file left by the last case also has a bad id, yet the permission error is the one
  // reported: permissions are checked before content.
  EXPECT_EQ(load_or_create_control_identity(*paths_).error(), kControlStoragePermissions);
}

}  // namespace
}  // namespace kivo::app::control_store_test
