// The install correlation token over a registry store in a temporary home.
#include "app/inference/diagnostics/install_token.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "app/tests/command_test_support.h"
#include "platform/registry_store.h"

namespace kivo::app::install_token_test {

namespace fs = std::filesystem;

// The 4 that opens the third group and the 8, 9, a or b that opens the fourth are the marks of a
// random (version 4) UUID. Only freshly made tokens are matched against this pattern, since a
// token that was already stored may keep another form.
const std::regex kNewToken("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Tests reach the token from two sides: token() runs the code under test, while store_value() and
// stored() go straight to the registry file. That way what was returned and what was saved can be
// checked apart.
class InstallTokenTest : public testing::CommandTest {
 protected:
  fs::path store() const { return folder_ / "config" / "daze.marlquist.app" / "registry.json"; }

  // Replaces the entry if it is already there, so a loop can call this once per case. A failed
  // assertion here leaves only this helper, not the test that called it.
  void store_value(platform::RegistryValue value) {
    ASSERT_TRUE(platform::update_registry(store(), [&](platform::RegistryValues& values) {
                  values[std::string(kInstallCorrelationTokenValue)] = value;
                }).has_value());
  }
  // An absent entry gives nullopt, which is unequal to any RegistryValue, so one comparison checks
  // both presence and content.
  std::optional<platform::RegistryValue> stored() const {
    const auto values = platform::read_registry(store());
    const auto found = values.find(std::string(kInstallCorrelationTokenValue));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  // On failure this records the error text and returns an empty string, so the test runs on and
  // later checks against kNewToken fail too.
  std::string token() {
    auto got = install_correlation_token(*paths_);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text());
    return got.value_or("");
  }
};

TEST_F(InstallTokenTest, TheFirstTokenIsStoredAndStaysTheSame) {
  const std::string first = token();
  EXPECT_TRUE(std::regex_match(first, kNewToken)) << first;
  // Read before the second token() call, so it is the first call that must have written the value.
  EXPECT_EQ(stored(), platform::RegistryValue{first});
  EXPECT_EQ(token(), first);

  // The front end gets the same one.
  const auto answer = call("get_install_correlation_token");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->json, "\"" + first + "\"");
}

TEST_F(InstallTokenTest, ADeletedTokenIsMadeAgain) {
  const std::string first = token();
  ASSERT_TRUE(platform::update_registry(store(), [](platform::RegistryValues& values) {
                values.erase(std::string(kInstallCorrelationTokenValue));
              }).has_value());
  const std::string second = token();
  EXPECT_TRUE(std::regex_match(second, kNewToken)) << second;
  // A token kept in memory, or derived from something fixed about the machine, would come back
  // equal here.
  EXPECT_NE(second, first);
  EXPECT_EQ(stored(), platform::RegistryValue{second});
}

TEST_F(InstallTokenTest, AStoredUuidInAnyFormIsKeptAsStored) {
  struct Case {
    std::string stored;
    std::string kept;
  };
  // The two columns differ only in the last row: 36 characters of UUID plus two NULs make 38. The
  // length is passed explicitly because building the string from a plain literal would stop at the
  // first NUL.
  const Case cases[] = {
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5bd9cb469fa16570867728950e"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"},
      // Any UUID version; white space around it and trailing NULs do not matter.
      {" \t0f8fad5b-d9cb-169f-a165-70867728950e\n", " \t0f8fad5b-d9cb-169f-a165-70867728950e\n"},
      {std::string("0f8fad5b-d9cb-469f-a165-70867728950e\0\0", 38), "0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store_value({c.stored});
    EXPECT_EQ(token(), c.kept);
    // Trimming the NULs affects only the returned token; the stored value keeps all 38 characters.
    EXPECT_EQ(stored(), platform::RegistryValue{c.stored});
  }
}

TEST_F(InstallTokenTest, AnythingButAUuidIsReplaced) {
  // The near misses each break one rule: g is no hex digit, the fourth row has 36 characters but a
  // misplaced hyphen, the brace is never closed, and the urn prefix counts only in lower case.
  const platform::RegistryValue cases[] = {
      {std::string("install-7")},
      {std::string()},
      {std::string("0f8fad5b-d9cb-469f-a165-70867728950g")},
      {std::string("0f8fad5bd9cb-469f-a165-70867728950e0")},
      {std::string("{0f8fad5b-d9cb-469f-a165-70867728950e")},
      {std::string("URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e")},
      {std::string("0f8fad5b-d9cb-469f-a165-70867728950e x")},
      {std::uint32_t{7}},
      {std::uint64_t{7}},
  };
  for (const auto& value : cases) {
    // std::get throws when the variant holds a number, so the type is tested first.
    SCOPED_TRACE(std::holds_alternative<std::string>(value.data) ? std::get<std::string>(value.data) : "a number");
    store_value(value);
    const std::string made = token();
    EXPECT_TRUE(std::regex_match(made, kNewToken)) << made;
    EXPECT_EQ(stored(), platform::RegistryValue{made});
  }
}

TEST_F(InstallTokenTest, TheQaStoreHoldsItsOwnToken) {
  const std::string normal = token();
  ASSERT_EQ(::setenv("KIVO_ISOLATED_QA", "1", 1), 0);
  // The same paths_ object now leads to another store, so the variable takes effect after the
  // fixture is built.
  const std::string qa = token();
  ::unsetenv("KIVO_ISOLATED_QA");
  EXPECT_NE(qa, normal);
  const auto qa_values = platform::read_registry(store().parent_path() / "registry-qa.json");
  EXPECT_EQ(qa_values.at(std::string(kInstallCorrelationTokenValue)), platform::RegistryValue{qa});
  // Making the QA token must leave the normal entry untouched.
  EXPECT_EQ(token(), normal);
}

TEST_F(InstallTokenTest, AnUnusableStoreFolderIsAnOpenFailure) {
  // A file where the config folder belongs.
  std::ofstream(folder_ / "config") << "x";
  const auto got = install_correlation_token(*paths_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("Failed to open Kivo install registry state: ")) << got.error().text();

  *paths_ = platform::Paths(platform::PathEnvironment{});
  const auto answer = call("get_install_correlation_token");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  // The raw string needs its x delimiter because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(answer->json, R"x("Failed to open Kivo install registry state: No such file or directory (0x00000002)")x");
}

}  // namespace kivo::app::install_token_test
