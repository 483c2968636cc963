/*
 * Turns a policy template and a page into one response's page text and matching header. Each
 * serving works on its own copy of the policy, which collects the nonces written into the page and
 * the page's script hashes before it is joined into the header value.
 */
#include "app/base/context/content_security_policy.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "kivo-base/base64.h"

namespace kivo::app::context {
namespace {

constexpr std::size_t kNonceBytes = 16;

// Appends to the first directive of that name. If there is none, a new directive is added at the
// end holding this source alone.
void add_source(ContentSecurityPolicy& policy, std::string_view directive, std::string source) {
  for (auto& d : policy.directives) {
    if (d.name == directive) {
      d.sources.push_back(std::move(source));
      return;
    }
  }
  policy.directives.push_back({std::string(directive), {std::move(source)}});
}

// Replaces each occurrence of `placeholder` by its own fresh nonce and adds the nonces to `directive`.
void replace_placeholder(ContentSecurityPolicy& policy, std::string& page, std::string_view placeholder,
                         std::string_view directive) {
  // Searching for an empty string succeeds at every position, so the loop below would never end.
  if (placeholder.empty()) return;
  for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    std::string nonce = fresh_nonce();
    page.replace(at, placeholder.size(), nonce);
    // Continues behind the inserted nonce, so inserted text is not searched again.
    at += nonce.size();
    add_source(policy, directive, fmt::format("'nonce-{}'", nonce));
  }
}

}  // namespace

std::string fresh_nonce() {
  char bytes[kNonceBytes];
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all 16 are there.
  while (filled < kNonceBytes) {
    const ssize_t got = ::getrandom(bytes + filled, kNonceBytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // The kernel's random source does not fail once it is seeded; a nonce must never be guessable.
    if (got < 0) std::abort();
    filled += static_cast<std::size_t>(got);
  }
  return base::base64_encode(std::string_view(bytes, kNonceBytes));
}

std::string policy_header_value(const ContentSecurityPolicy& policy) {
  std::string header;
  for (const auto& directive : policy.directives) {
    if (!header.empty()) header += "; ";
    header += directive.name;
    for (const auto& source : directive.sources) {
      header += ' ';
      header += source;
    }
  }
  return header;
}

ServedPage complete_policy(const ContentSecurityPolicy& policy, std::string page,
                           std::span<const std::string_view> inline_script_hashes) {
  // The copy keeps the shared policy unchanged; otherwise nonces from earlier servings would pile
  // up and stay valid.
  ContentSecurityPolicy completed = policy;
  replace_placeholder(completed, page, policy.script_nonce_placeholder, "script-src");
  replace_placeholder(completed, page, policy.style_nonce_placeholder, "style-src");
  for (auto hash : inline_script_hashes) add_source(completed, "script-src", std::string(hash));
  return {std::move(page), policy_header_value(completed)};
}

}  // namespace kivo::app::context
