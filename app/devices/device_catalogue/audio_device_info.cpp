/*
 * Writes audio devices as JSON through one streaming writer: the list function opens an array and
 * each device appends its own object to it, so devices come out in list order and the text is
 * taken once, after the array is closed.
 */
#include "app/devices/device_catalogue/audio_device_info.h"

#include "kivo-base/json_text_writer.h"

namespace kivo::app {

void AudioDeviceInfo::serialize(base::json::TextWriter& out) const {
  out.begin_object();
  if (stable_id) {
    out.key("stableId");
    out.string(*stable_id);
  }
  out.key("name");
  out.string(name);
  out.key("is_default");
  out.boolean(is_default);
  out.key("sample_rate");
  if (sample_rate) {
    out.unsigned_integer(*sample_rate);
  } else {
    out.null();
  }
  out.key("channels");
  if (channels) {
    out.unsigned_integer(*channels);
  } else {
    out.null();
  }
  // Hints that exist with all three parts unknown still give an empty object, which a reader can
  // tell apart from having no hints.
  if (hints) {
    out.key("hints");
    out.begin_object();
    if (hints->transport) {
      out.key("transport");
      out.string(*hints->transport);
    }
    if (hints->is_virtual_cable) {
      out.key("isVirtualCable");
      out.boolean(*hints->is_virtual_cable);
    }
    if (hints->device_group) {
      out.key("deviceGroup");
      out.string(*hints->device_group);
    }
    out.end_object();
  }
  out.end_object();
}

std::string serialize_device_list(const std::vector<AudioDeviceInfo>& devices) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_array();
  for (const AudioDeviceInfo& device : devices) device.serialize(out);
  out.end_array();
  return out.take();
}

}  // namespace kivo::app
