// The program's "kivorvc://" links and pasted sign-in codes on arbitrary text: the address
// reader, the link grammar and the pasted-code reader that yields the account token.
//
// Contracts checked:
//  - an accepted auth link's token is non-empty and has no blank;
//  - a refused link has a named reason;
//  - an accepted pasted code gives the token it leaves pending, and a refused one leaves none.

#include <string_view>
#include <variant>

#include "app/account/sign_in/account_states.h"
#include "app/account/sign_in/deep_link_actions.h"
#include "fuzz_target.h"
#include "kivo-base/url.h"

namespace {

using kivo::fuzz::check;

// An address or pasted code is one line of a text field or a launch argument.
constexpr std::size_t kMaxLinkBytes = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxLinkBytes) return 0;
  const std::string_view text = kivo::fuzz::as_text(data, size);
  if (const auto url = kivo::base::parse_url(text)) {
    const auto action = kivo::app::parse_deep_link_action(*url);
    if (!action) {
      check(!kivo::app::rejection_name(action.error()).empty(), "a refused link has a named reason");
    } else if (const auto* auth = std::get_if<kivo::app::AuthTokenAction>(&*action)) {
      check(!auth->token.empty(), "an auth link carries a token");
      check(auth->token.find_first_of(" \t\r\n") == std::string::npos, "a token has no blank");
    }
  }
  kivo::app::PendingAuthToken pending;
  const auto token = kivo::app::submit_auth_code(pending, text);
  const auto kept = kivo::app::peek_pending_auth_token(pending);
  if (token) {
    check(kept && *kept == *token, "an accepted code's token is pending");
  } else {
    check(!token.error().empty(), "a refused code has a message");
    check(!kept, "a refused code leaves no token pending");
  }
  return 0;
}
