#pragma once
// Windows with one web view each, over GTK 3 and WebKitGTK 4.1.
//
//   kivo::platform::webview::start_gtk();                     // once, on the thread that runs GTK
//   auto window = Window::open(options, events);              // hidden until show()
//   window.value()->show();
//   kivo::platform::webview::run_main_loop();
//
// Threads: GTK runs on one thread, the main thread, which is the one that called `start_gtk`.
// Every function and method here must be called there, except `run_on_main` and
// `is_main_thread`, which any thread may call; every callback of `WindowEvents` and every scheme
// handler runs there and must not block for long.
//
// Each window has its own WebKitWebContext and WebKitWebsiteDataManager whose folders lie in the
// window's user-data folder, so local storage and caches of different windows stay apart and
// survive restarts. The view stays on its allowed origins: navigations elsewhere are refused, new
// windows are never created, permission requests (camera, microphone, location, ...) are denied;
// script dialogs are WebKitGTK's own. The window's URI schemes are registered secure and
// CORS-enabled, so module scripts (which load in CORS mode) and cross-scheme loads pass.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-base/unique_fd.h"

namespace kivo::platform::webview {

// Initialises GTK on the calling thread, which becomes the main thread. Fails when no display can
// be opened. Calling it again on the main thread does nothing.
base::Result<void> start_gtk();

// True on the thread that called `start_gtk`.
bool is_main_thread();

enum class MainWait {
  kReturnAtOnce,  // queue the work and return
  kUntilDone,     // return after the work ran; the main loop must be running (or about to run)
};

// Runs `work` on the main thread: inline when called there, else from the main loop. With
// kUntilDone the caller blocks until it has run; never wait from inside a GTK callback of another
// main context.
void run_on_main(std::function<void()> work, MainWait wait);

// Runs the main loop until `quit_main_loop`; main thread only.
void run_main_loop();
void quit_main_loop();

// Runs one iteration of the main loop, waiting for an event when `may_block`; main thread only.
// For programs that drive the loop themselves (tests, benchmarks).
void iterate_main_loop(bool may_block);

// "major.minor.micro" of the WebKitGTK library in use.
std::string runtime_version();

// One window of the application, as its context describes it; sizes in logical pixels.
struct WindowEntry {
  std::string label;
  std::string page;  // relative to the application origin ("index.html")
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The answer to one request of a window's URI scheme.
struct SchemeResponse {
  int status = 200;
  std::string media_type;  // empty lets WebKit sniff
  std::vector<std::pair<std::string, std::string>> headers;
  // The bytes themselves, or an open regular file streamed from its current offset (`file_size`
  // bytes), which the response then owns.
  std::variant<std::string, base::UniqueFd> body;
  std::uint64_t file_size = 0;
};

// A handler gets the whole request URI ("kivo://localhost/index.html?x=1"); an error refuses the
// request, and the page sees a failed load. The text goes to the debug log only.
using SchemeHandler = std::function<base::Result<SchemeResponse>(std::string_view uri)>;

struct UriScheme {
  std::string name;  // "kivo"
  SchemeHandler handler;
};

// The answer to one call a page made through its bridge: a text handed to the page's promise.
// Main thread only; answered at most once (later answers do nothing). Dropping the last copy
// unanswered answers with an error, so the page's promise never hangs.
class PageReply {
 public:
  struct State;
  explicit PageReply(std::shared_ptr<State> state);
  void answer(std::string text);
  void fail(std::string message);  // rejects the page's promise with this message

 private:
  std::shared_ptr<State> state_;
};

// A call the page posted over its app scheme to the reserved path "/__kivo_invoke/<command>":
// the command's name, the request headers and the raw body.
struct RawPageCall {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The answer to a RawPageCall: JSON text (status 200) or raw bytes (status 203, which tells the
// page's bridge to hand them over as an ArrayBuffer). Main thread only; answered at most once.
// Dropping the last copy unanswered answers with an error.
class RawPageReply {
 public:
  struct State;
  explicit RawPageReply(std::shared_ptr<State> state);
  void answer_json(std::string text);
  void answer_bytes(std::string bytes);

 private:
  std::shared_ptr<State> state_;
};

// Raw bodies larger than this are refused before they reach the bridge.
inline constexpr std::uint64_t kMaxRawPageCallBytes = 2'147'483'649ULL;
inline constexpr std::string_view kRawPageCallPath = "/__kivo_invoke/";

// The page's side of the command bridge: a script injected at document start into the top frame
// of pages on `origin` only, and a message handler (window.webkit.messageHandlers.<name>) whose
// calls are accepted only while the view's page is on `origin`; other calls are refused with an
// error and never reach `on_message`. WebKitGTK's messages carry no frame: frames are kept out by
// the page's policy (frame-src 'none') and by the refused navigations.
struct PageBridge {
  std::string handler_name;
  std::string script;
  std::string origin;  // "scheme://host[:port]"
  // The posted text, or the JSON form of a posted value that is not a text.
  std::function<void(std::string message, PageReply reply)> on_message;
  // A POST of this window's own view to kRawPageCallPath on an app scheme while its page is on
  // `origin`; any other request to that path is refused. None: the path is refused.
  std::function<void(RawPageCall call, RawPageReply reply)> on_raw_call{};
};

struct WindowOptions {
  WindowEntry entry;
  // Where the view starts ("kivo://localhost/index.html").
  std::string start_url;
  // Navigations of any frame to other origins are refused; each is "scheme://host[:port]".
  std::vector<std::string> allowed_origins;
  std::vector<UriScheme> schemes;
  // Holds the web site data (local storage, IndexedDB, cookies) and caches; created if missing.
  std::filesystem::path user_data_dir;
  // Never use the GPU for drawing (set WEBKIT_DISABLE_DMABUF_RENDERER before WebKit starts too).
  bool software_rendering = false;
  // The inspector and "Inspect Element"; for development builds only.
  bool developer_extras = false;
  // 32 × 32 pixels, RGBA, row by row (4096 bytes); empty keeps the desktop's default icon.
  std::span<const std::byte> icon_rgba;
  // The command bridge of this window's pages; none for a window whose pages make no calls.
  std::optional<PageBridge> bridge;
};

// All optional; each runs on the main thread.
struct WindowEvents {
  // The user (or `close`) asked to close; return false to keep the window open.
  std::function<bool()> close_requested;
  std::function<void(bool minimized)> minimized_changed;
  std::function<void()> focus_lost;
  // The GTK window is gone; the Window object stays valid, its requests then do nothing.
  std::function<void()> destroyed;
  std::function<void(const std::string& url)> load_started;
  // Also after a failed load.
  std::function<void(const std::string& url)> load_finished;
  // A navigation of some frame to an origin outside `allowed_origins` was refused.
  std::function<void(const std::string& url)> navigation_refused;
  std::function<void(std::string_view reason)> web_process_terminated;  // "crashed", "memory", "api"
  std::function<void()> web_process_unresponsive;
};

struct InnerSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const InnerSize&, const InnerSize&) = default;
};

// What the window system reports about a window; sizes and positions in logical pixels.
struct WindowFacts {
  std::string title;
  InnerSize inner_size;
  InnerSize outer_size;
  int inner_x = 0;
  int inner_y = 0;
  int outer_x = 0;
  int outer_y = 0;
  double scale_factor = 1.0;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool resizable = true;
  bool decorated = true;
};

class Window {
 public:
  // Creates the window and its view and starts loading `start_url`; the window stays hidden
  // until `show`. Fails when the user-data folder cannot be created.
  static base::Result<std::unique_ptr<Window>> open(WindowOptions options, WindowEvents events);
  ~Window();  // destroys the GTK window without asking `close_requested`
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;

  void unminimize();
  void show();
  void focus();
  void hide();
  // As the user's close: `close_requested` decides.
  void close();

  bool is_minimized() const;
  bool is_visible() const;
  bool is_focused() const;
  bool is_destroyed() const;
  InnerSize inner_size() const;
  // All default values once the window is gone.
  WindowFacts facts() const;
  std::string current_url() const;

  // Runs `body` as the body of an async JavaScript function in the page's main world and hands
  // `done` its awaited result as JSON ("null" for undefined), or the exception's text.
  // `done` runs on the main thread, also with an error when the window goes away first.
  void run_script(std::string body, std::function<void(base::Result<std::string>)> done);
  // Evaluates `script` in the page's main world without waiting for it; its result and its
  // exceptions are dropped. Does nothing once the window is gone.
  void evaluate(const std::string& script);
  // Opens the web inspector; does nothing unless the window was opened with developer extras.
  void show_inspector();
  // Reloads the page; after its web process ended, this starts a new one. Does nothing once the
  // window is gone.
  void reload();
  // Ends the page's web process (which then reports `web_process_terminated` with "api").
  void terminate_web_process();

 private:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::platform::webview
