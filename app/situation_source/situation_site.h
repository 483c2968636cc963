#pragma once
// The outside soundboard site that situations are imported from, by name.
//
// The site's origin is the build setting KIVO_SOUNDBOARD_SITE_ORIGIN. Its host name is the site's
// name: the one tag the situation import gives every sound it brings in, by which the library
// recognises those sounds. A build without the setting has no site: the name is empty, and an
// empty tag matches no sound. Pure; any thread.

#include <string>
#include <string_view>

namespace kivo::app {

// The host of an origin such as "https://host:8443/": the text between "://" and the next "/",
// ":", "?" or "#", lower-cased (ASCII); empty when the origin is empty or names no host.
std::string site_host_of_origin(std::string_view origin);

// The host of this build's KIVO_SOUNDBOARD_SITE_ORIGIN.
std::string soundboard_site_name();

}  // namespace kivo::app
