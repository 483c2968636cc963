#pragma once
// The content security policy of the application's pages, completed at each serving of an HTML file.
//
//   auto served = complete_policy(policy, page_text, file.inline_script_hashes);
//   // served.page: the page with fresh nonces; served.header: the Content-Security-Policy value
//
// Completing, for one serving: every occurrence of the script nonce placeholder in the page is
// replaced by its own fresh nonce (16 bytes from the system's random source, base64), each added to
// script-src as 'nonce-<nonce>'; the same for the style placeholder and style-src; then the page's
// inline-script hashes are added to script-src. Because style-src then carries a nonce, browsers
// ignore its 'unsafe-inline' for style elements: only nonce-carrying inline styles apply.
//
// Immutable values; any thread may call these.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::app::context {

struct CspDirective {
  std::string name;                  // "script-src"
  std::vector<std::string> sources;  // "'self'", "data:", "https://example.org"
};

struct ContentSecurityPolicy {
  std::vector<CspDirective> directives;  // in the order they are sent
  std::string script_nonce_placeholder;
  std::string style_nonce_placeholder;
};

struct ServedPage {
  std::string page;
  std::string header;  // the Content-Security-Policy header's value
};

ServedPage complete_policy(const ContentSecurityPolicy& policy, std::string page,
                           std::span<const std::string_view> inline_script_hashes);

// "name source source; name source ..." in directive order.
std::string policy_header_value(const ContentSecurityPolicy& policy);

// 16 bytes from the system's random source, base64: a valid CSP nonce, never repeated in practice.
std::string fresh_nonce();

}  // namespace kivo::app::context
