// The boot page's controller, inlined into index.html ahead of the loader. It must work with
// nothing else loaded (no catalogue, no framework, no main script): it shows the fallback card when
// the main script stalls for 30 s, when a script fails to load (at once), or when an error or an
// unhandled rejection is not followed by the interface's first commit within 1.5 s. It keeps the
// first five early errors for the main script to forward. The content security policy admits this
// script by its SHA-256 hash, which the build computes from the built page.
(function () {
  var STALL_MS = 30000;
  var ERROR_GRACE_MS = 1500;
  var MAX_ERRORS = 5;
  var MAX_DETAIL = 300;
  var committed = false;
  var shown = false;
  var errors = [];
  var strings = {};
  try {
    var block = document.getElementById("kivo-boot-strings");
    var parsed = JSON.parse(block ? block.textContent || "" : "");
    if (parsed && typeof parsed === "object") strings = parsed;
  } catch (e) {
    strings = {};
  }

  function storedLanguage() {
    try {
      return window.localStorage.getItem("kivorvc_language");
    } catch (e) {
      return null;
    }
  }

  function chooseLanguage() {
    var stored = storedLanguage();
    if (stored === "zh") return "zh-tw";
    if (stored && Object.prototype.hasOwnProperty.call(strings, stored)) return stored;
    var tag = String(navigator.language || "").toLowerCase().replace(/_/g, "-");
    var parts = tag.split("-");
    if (parts[0] === "zh") {
      for (var i = 1; i < parts.length; i++) {
        if (parts[i] === "tw" || parts[i] === "hk" || parts[i] === "mo" || parts[i] === "hant") return "zh-tw";
      }
      return "zh-cn";
    }
    if (parts[0] && Object.prototype.hasOwnProperty.call(strings, parts[0])) return parts[0];
    return "en";
  }

  function text(language, key) {
    var own = strings[language] && strings[language][key];
    if (typeof own === "string" && own) return own;
    var english = strings.en && strings.en[key];
    return typeof english === "string" ? english : "";
  }

  function fill(id, language, key) {
    var element = document.getElementById(id);
    var value = text(language, key);
    if (element && value) element.textContent = value;
  }

  function overlay() {
    return document.getElementById("kivo-boot-fallback");
  }

  function show() {
    if (committed || shown) return;
    shown = true;
    var language = chooseLanguage();
    fill("kivo-boot-title", language, "bootFailedTitle");
    fill("kivo-boot-body", language, "bootFailedBody");
    fill("kivo-boot-reload", language, "reload");
    fill("kivo-boot-safe-mode", language, "restartSafeMode");
    document.documentElement.setAttribute("lang", language);
    var card = overlay();
    if (card) card.classList.add("kivo-boot-visible");
  }

  function hide() {
    var card = overlay();
    if (card) card.classList.remove("kivo-boot-visible");
    shown = false;
  }

  function remember(kind, detail) {
    if (errors.length >= MAX_ERRORS) return;
    errors.push({ kind: kind, detail: String(detail).slice(0, MAX_DETAIL) });
  }

  function showAfterGrace() {
    setTimeout(show, ERROR_GRACE_MS);
  }

  window.addEventListener(
    "error",
    function (event) {
      if (committed) return;
      var target = event.target;
      if (target && target.tagName === "SCRIPT") {
        remember("script_load", target.src || "");
        show();
        return;
      }
      remember("error", event.message || (event.error && event.error.message) || "");
      showAfterGrace();
    },
    true,
  );

  window.addEventListener("unhandledrejection", function (event) {
    if (committed) return;
    var reason = event.reason;
    remember("unhandledrejection", reason && reason.message ? reason.message : reason);
    showAfterGrace();
  });

  var stallTimer = setTimeout(show, STALL_MS);

  function bind(id, handler) {
    var button = document.getElementById(id);
    if (button) button.addEventListener("click", handler);
  }

  bind("kivo-boot-reload", function () {
    window.location.reload();
  });
  bind("kivo-boot-safe-mode", function () {
    var bridge = window.__KIVO_BRIDGE__;
    if (!bridge) return;
    try {
      Promise.resolve(bridge.invoke("restart_in_safe_mode", {})).catch(function () {});
    } catch (e) {
      // The restart is best effort; the card stays.
    }
  });

  window.__kivoBoot = {
    committed: function () {
      committed = true;
      clearTimeout(stallTimer);
      hide();
    },
    failed: function () {
      show();
    },
    takeErrors: function () {
      var taken = errors;
      errors = [];
      return taken;
    },
  };
})();
