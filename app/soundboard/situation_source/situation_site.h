#pragma once
// The outside soundboard site that situations are browsed and imported from.
//
//   SoundboardSite site = configured_soundboard_site();   // this build's settings
//   site.origin       // "https://sounds.example" (no trailing slash); empty: no site
//   site.media_host   // the host that serves the site's audio files
//   site.name         // the origin's host: written in messages, the tag of imported sounds
//
// The origin is the build setting KIVO_SOUNDBOARD_SITE_ORIGIN and the media host the setting
// KIVO_SOUNDBOARD_MEDIA_HOST, empty by default: an empty media host means the origin's host. A
// build without an origin has no site: browsing and importing request nothing, and the empty name
// (a tag) matches no sound. Functions that reach the site take a SoundboardSite, so tests hand them
// a stand-in's hosts. Pure; any thread.

#include <string>
#include <string_view>

namespace kivo::app {

struct SoundboardSite {
  std::string origin{};      // "https://" + host [+ ":" + port], no trailing slash; empty: none
  std::string media_host{};  // lower case
  std::string name{};        // the origin's host

  bool has_origin() const { return !origin.empty(); }
  friend bool operator==(const SoundboardSite&, const SoundboardSite&) = default;
};

// The host of an origin such as "https://host:8443/": the text between "://" and the next "/",
// ":", "?" or "#", lower-cased (ASCII); empty when the origin is empty or names no host.
std::string site_host_of_origin(std::string_view origin);

// The site of an origin and a media host setting (empty: the origin's host); a trailing "/" of the
// origin is dropped.
SoundboardSite soundboard_site_of(std::string_view origin, std::string_view media_host);

// The site of this build's settings.
SoundboardSite configured_soundboard_site();

// The host of this build's KIVO_SOUNDBOARD_SITE_ORIGIN.
std::string soundboard_site_name();

}  // namespace kivo::app
