#pragma once
// The CSP source hashes of a page's inline scripts, computed by the build's embedding generator.

#include <string>
#include <string_view>
#include <vector>

namespace kivo::app::context {

// 'sha256-<base64>' of the exact text of each <script> element without a src attribute, in page
// order (data blocks included: a policy hash covers whatever the element holds).
std::vector<std::string> inline_script_hashes(std::string_view page);

}  // namespace kivo::app::context
