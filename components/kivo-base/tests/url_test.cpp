/*
 * Checks URL parsing, joining and form-query coding against tables of literal cases. Parsing is
 * tested separately for http and https, where hosts are lower-cased and default ports dropped, and
 * for schemes such as kivorvc, where host case and an empty path are kept. Joining is judged by
 * the text that serialize gives back, so those cases depend on parsing and serializing as well.
 * The tests share no state and can run in any order.
 */
#include "kivo-base/url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::base::url_test {
namespace {

TEST(ParseUrl, FollowsTheStandardForSpecialSchemes) {
  // The two flags record whether a query or fragment is present, not its text, so "/m?" counts as
  // having a query although that query is empty.
  struct Case {
    const char* text;
    const char* origin;  // nullptr: does not parse
    const char* path;
    bool has_query;
    bool has_fragment;
  };
  // Dot segments are resolved in the stored path: in "/a/./b/../../c" the two ".." cancel b and a,
  // leaving "/c". "%2e%2E" counts as "..", while "%6d" stays escaped. Port 443 vanishes for https
  // but 8443 stays, and 99999 is refused because a port must fit in 16 bits.
  const Case cases[] = {
      {"https://cdn.example/models/a.onnx", "https://cdn.example", "/models/a.onnx", false, false},
      {"HTTPS://CDN.Example:443/m", "https://cdn.example", "/m", false, false},
      {"https://cdn.example:8443/m", "https://cdn.example:8443", "/m", false, false},
      {"http://cdn.example:80/", "http://cdn.example", "/", false, false},
      {"https://cdn.example", "https://cdn.example", "/", false, false},
      {"https://cdn.example/a/./b/../../c", "https://cdn.example", "/c", false, false},
      {"https://cdn.example/a/%2e%2E/b", "https://cdn.example", "/b", false, false},
      {"https://cdn.example/a/..", "https://cdn.example", "/", false, false},
      {"https:\\\\cdn.example\\a\\b", "https://cdn.example", "/a/b", false, false},
      {"https://cdn.example/%6dodels", "https://cdn.example", "/%6dodels", false, false},
      {"https://cdn.example/a b", "https://cdn.example", "/a%20b", false, false},
      {"https://cdn.example/m?", "https://cdn.example", "/m", true, false},
      {"https://cdn.example/m#", "https://cdn.example", "/m", false, true},
      {"  https://cdn.ex\tample/m\n", "https://cdn.example", "/m", false, false},
      {"mailto:someone@example", "null", "someone@example", false, false},
      {"https://", nullptr, "", false, false},
      {"https://cdn.example:99999/", nullptr, "", false, false},
      {"https://cdn.example:8x/", nullptr, "", false, false},
      {"https://cdn exa.mple/", nullptr, "", false, false},
      {"cdn.example/m", nullptr, "", false, false},
      {"/models/hyperlite/", nullptr, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Url> url = parse_url(c.text);
    if (c.origin == nullptr) {
      EXPECT_FALSE(url.has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query.has_value(), c.has_query);
    EXPECT_EQ(url->fragment.has_value(), c.has_fragment);
  }
}

TEST(ParseUrl, KeepsCredentialsApartFromTheHost) {
  const auto with_user = parse_url("https://user@cdn.example/m");
  ASSERT_TRUE(with_user);
  EXPECT_EQ(with_user->username, "user");
  EXPECT_FALSE(with_user->password);
  EXPECT_EQ(with_user->host, "cdn.example");
  // A colon with nothing after it gives a password that is present but empty, unlike "user@",
  // which gives none.
  const auto empty_password = parse_url("https://:@cdn.example/m");
  ASSERT_TRUE(empty_password);
  EXPECT_EQ(empty_password->username, "");
  EXPECT_EQ(empty_password->password, std::optional<std::string>(""));
}

TEST(JoinUrl, ResolvesReferencesAgainstABase) {
  // The base fills every component, so each joined text shows which of them survive. Its "#f"
  // survives in no case.
  const Url base = *parse_url("https://u:p@cdn.example:8443/a/b/c?q#f");
  struct Case {
    const char* reference;
    std::optional<std::string> joined;
  };
  // "../d" first loses the base's last segment, giving "/a/b/", then steps up to "/a/" and ends as
  // "/a/d". "?n" replaces the query and keeps the path, while "//other.example/p" replaces the
  // whole authority, so the credentials and port go with it.
  const Case cases[] = {
      {"/x/y.json", "https://u:p@cdn.example:8443/x/y.json"},
      {"d.json", "https://u:p@cdn.example:8443/a/b/d.json"},
      {"../d", "https://u:p@cdn.example:8443/a/d"},
      {"/x/./y/../z", "https://u:p@cdn.example:8443/x/z"},
      {"?n", "https://u:p@cdn.example:8443/a/b/c?n"},
      {"#g", "https://u:p@cdn.example:8443/a/b/c?q#g"},
      {"", "https://u:p@cdn.example:8443/a/b/c?q"},
      {"//other.example/p", "https://other.example/p"},
      {"HTTP://Other.Example/p", "http://other.example/p"},
      {"/x\\y", "https://u:p@cdn.example:8443/x/y"},
      {"//[::1]/p", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto joined = join_url(base, c.reference);
    // Stopping on a mismatch guarantees that c.joined holds a value when it is dereferenced below.
    ASSERT_EQ(joined.has_value(), c.joined.has_value());
    if (joined) {
      EXPECT_EQ(joined->serialize(), *c.joined);
    }
  }
  EXPECT_EQ(parse_url("https://a.example")->serialize(), "https://a.example/");
}

TEST(ParseUrl, KeepsTheHostOfANonSpecialSchemeAsWritten) {
  struct Case {
    const char* text;
    bool parses;
    const char* scheme;
    const char* host;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::optional<std::uint16_t> port;
  };
  // "Auth" keeps its capital although the scheme is lower-cased, and port 443 is kept because this
  // scheme has no default port. A bare "?" or "#" gives an empty string rather than nullopt. A
  // port without a host is refused.
  const Case cases[] = {
      {"kivorvc://auth?token=abc", true, "kivorvc", "auth", "", "token=abc", std::nullopt, std::nullopt},
      {"KIVORVC://Auth/?token=abc", true, "kivorvc", "Auth", "/", "token=abc", std::nullopt, std::nullopt},
      {"kivorvc://auth#", true, "kivorvc", "auth", "", std::nullopt, "", std::nullopt},
      {"kivorvc://auth?", true, "kivorvc", "auth", "", "", std::nullopt, std::nullopt},
      {"kivorvc://auth:443?token=a", true, "kivorvc", "auth", "", "token=a", std::nullopt, 443},
      {"kivorvc://community/effects/./abc/../abc?revision=3", true, "kivorvc", "community", "/effects/abc",
       "revision=3", std::nullopt, std::nullopt},
      {"kivorvc://auth/a b", true, "kivorvc", "auth", "/a%20b", std::nullopt, std::nullopt, std::nullopt},
      {"mailto:someone@example?subject=x#f", true, "mailto", "", "someone@example", "subject=x", "f", std::nullopt},
      {"kivorvc://au th", false, "", "", "", std::nullopt, std::nullopt, std::nullopt},
      {"kivorvc://auth:x", false, "", "", "", std::nullopt, std::nullopt, std::nullopt},
      {"kivorvc://:80", false, "", "", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Url> url = parse_url(c.text);
    ASSERT_EQ(url.has_value(), c.parses);
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->origin(), "null");
  }
  const auto credentials = parse_url("kivorvc://user:pw@auth?token=a");
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->username, "user");
  EXPECT_EQ(credentials->password, "pw");
  // No "/" appears between host and query, whereas an https URL with an empty path serializes with
  // one.
  EXPECT_EQ(credentials->serialize(), "kivorvc://user:pw@auth?token=a");
}

TEST(FormQuery, DecodesPlusAsSpaceAndPercentEscapesAsBytes) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // "%2B" becomes a real "+" rather than a space, "%zz" is not hex and stays as it is, the empty
  // piece between "&&" yields no pair, and "flag" gets an empty value.
  EXPECT_EQ(parse_form_query("token=a+b&x=%2B%zz&&flag"), (Pairs{{"token", "a b"}, {"x", "+%zz"}, {"flag", ""}}));
  EXPECT_EQ(parse_form_query(""), Pairs{});
  const Pairs pairs{{"token", "a+b c/="}};
  // The literal "+" must be escaped, because a bare one would decode as a space and break the
  // round trip below.
  EXPECT_EQ(form_encode(pairs), "token=a%2Bb+c%2F%3D");
  EXPECT_EQ(parse_form_query(form_encode(pairs)), pairs);
}

}  // namespace
}  // namespace kivo::base::url_test
