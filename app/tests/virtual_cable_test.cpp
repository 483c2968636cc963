// The virtual cable inventory over endpoint lists written as JSON: recognition, pairing, the
// same-adapter and sixteen-channel rules, selection by the saved choice, statuses and order, our
// own cable, and the JSON forms.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/devices/device_catalogue/virtual_cable.h"
#include "kivo-base/json.h"

namespace kivo::app::virtual_cable_test {

// [{"id","name","dir":"render"|"capture","active"?=true,"format"?=true,"path"?,"service"?}, ...]
std::vector<EndpointIdentity> identities(std::string_view json) {
  // The list keeps the order of the JSON array, which matters to rows that check how the inventory
  // sorts and picks endpoints.
  std::vector<EndpointIdentity> out;
  const auto parsed = base::json::parse(json);
  // This is a non-fatal check because ASSERT_TRUE contains a plain return and does not compile in
  // a function that returns a value. The early return below keeps a failed parse from being
  // dereferenced, and the caller goes on with an empty list.
  EXPECT_TRUE(parsed.has_value()) << json;
  if (!parsed) return out;
  for (const auto& e : *parsed) {
    EndpointIdentity identity;
    // The id, name and dir are read without a check for their presence, so each element has to
    // carry them. The other keys are optional.
    identity.id = e.at("id").get<std::string>();
    identity.name = e.at("name").get<std::string>();
    // The exact text "capture" makes a capture endpoint. Any other text, a misspelling included,
    // counts as render.
    identity.is_capture = e.at("dir") == "capture";
    // Both flags default to true, so a row mentions them just to switch an endpoint off:
    // "active":false leads to degraded_disabled, "format":false to degraded_open_failed.
    identity.is_active = e.value("active", true);
    identity.has_stream_format = e.value("format", true);
    // Without a path the member keeps its default, and the expected instance key then has no "@"
    // part: "cable cable" instead of "cable cable@P".
    if (e.contains("path")) identity.adapter_instance_path = e.at("path").get<std::string>();
    if (e.contains("service")) identity.service = e.at("service").get<std::string>();
    out.push_back(std::move(identity));
  }
  return out;
}

// One line per candidate: provider, instance key, status, selected, render id, capture id.
std::string summary(const VirtualCableInventory& inventory) {
  // The overall status comes first and stands alone when there are no candidates, so an empty
  // inventory reads just "missing".
  std::string out = inventory.overall_status;
  for (const auto& c : inventory.candidates) {
    // Candidates are written in inventory order, so a comparison of the text checks sorting too.
    // Either side of a cable can be absent and is then written as "-", which also keeps the empty
    // optional from being dereferenced. A cable with no capture side ends in
    // "degraded_endpoint_missing r=r1 c=-".
    out += fmt::format("; {} {} {}{} r={} c={}", c.provider_id, c.instance_key, c.status, c.selected ? " selected" : "",
                       c.render_endpoint ? c.render_endpoint->id : "-", c.capture_endpoint ? c.capture_endpoint->id : "-");
  }
  return out;
}

// Both ends share one adapter path and reduce to the same pair key, "cable cable", so they form
// one candidate with the instance key "cable cable@ROOT:VBCABLE:0000". The raw string needs its j
// delimiter because the names end in a bracket followed by a quote, which would close a plain raw
// string.
constexpr const char* kVbPair = R"j([
  {"id":"r1","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","path":"ROOT:VBCABLE:0000"},
  {"id":"c1","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture","path":"ROOT:VBCABLE:0000"}])j";

// One sink shows up as three endpoints on one path. Two of them capture, the monitor and the
// microphone, and the rows expect the microphone as the capture side. With the monitor alone the
// candidate counts as missing an endpoint.
constexpr const char* kOwnCable = R"j([
  {"id":"kivo_daze_sink","name":"Kivo Daze Virtual Cable","dir":"render","path":"ROOT:module-null-sink:kivo_daze_sink"},
  {"id":"kivo_daze_sink.monitor","name":"Monitor of Kivo Daze Virtual Cable","dir":"capture","path":"ROOT:module-null-sink:kivo_daze_sink"},
  {"id":"kivo_daze_mic","name":"Kivo Daze Virtual Microphone","dir":"capture","path":"ROOT:module-null-sink:kivo_daze_sink"}])j";

// Each row builds an inventory from nothing and compares its whole summary, so an extra candidate,
// a changed order or a wrong status fails the row even if the part it is named after is right.
TEST(VirtualCableInventory, BuildsCandidatesByTheRules) {
  struct Case {
    const char* name;
    std::string endpoints;
    // A saved id selects its candidate unless a saved provider differs, and a device name has to
    // match letter for letter. A generic_compatible candidate needs both ids, and a name that fits
    // two candidates selects neither. Designated initialisers must follow declaration order, so
    // provider stands before output_id and output_id before input_id.
    SavedCableChoice saved;
    // In these rows one ready candidate is enough for an overall ready status, even beside a
    // degraded one. Candidates with none ready give needs_repair, and no candidates give missing.
    // Selection does not hide a defect: the ambiguous row is selected and still needs repair.
    std::string want;
  };
  const std::string vb = kVbPair;
  // Two active endpoints of one name make a cable ambiguous, even across adapters: P and Q are
  // both degraded_ambiguous. An inactive twin does not, so the inactive "a" yields its slot to "b"
  // and the cable stays ready. Providers come in a fixed order, blackhole, vb_audio_cable,
  // vac_varnek, whatever the order of the input, and candidates of one provider by instance key,
  // which puts "cable cable" before "cable cable@P". The endpoint "Odd" is recognised by its
  // service alone, and the plain speakers yield no candidate.
  const Case cases[] = {
      {"NoEndpoints", "[]", {}, "missing"},
      {"VbCablePairReady", vb, {}, "ready_unselected; vb_audio_cable cable cable@ROOT:VBCABLE:0000 ready_unselected r=r1 c=c1"},
      {"SavedOutputIdSelects", vb, {.output_id = "r1"},
       "ready_selected; vb_audio_cable cable cable@ROOT:VBCABLE:0000 ready_selected selected r=r1 c=c1"},
      {"OtherSavedProviderDoesNotSelect", vb, {.provider = "vac_varnek", .output_id = "r1"},
       "ready_unselected; vb_audio_cable cable cable@ROOT:VBCABLE:0000 ready_unselected r=r1 c=c1"},
      {"ExactOutputNameSelects", vb, {.output_device = "CABLE Input (VB-Audio Virtual Cable)"},
       "ready_selected; vb_audio_cable cable cable@ROOT:VBCABLE:0000 ready_selected selected r=r1 c=c1"},
      {"OutputNameComparesExactly", vb, {.output_device = "cable input (vb-audio virtual cable)"},
       "ready_unselected; vb_audio_cable cable cable@ROOT:VBCABLE:0000 ready_unselected r=r1 c=c1"},
      {"FallbackIdResolvesToTheOneActiveEndpoint", vb,
       {.output_id = "fallback:render:CABLE Input (VB-Audio Virtual Cable)"},
       "ready_selected; vb_audio_cable cable cable@ROOT:VBCABLE:0000 ready_selected selected r=r1 c=c1"},
      {"CaptureDisabled",
       R"j([{"id":"r1","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render"},
           {"id":"c1","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture","active":false}])j",
       {}, "needs_repair; vb_audio_cable cable cable degraded_disabled r=r1 c=c1"},
      {"RenderFormatUnreadable",
       R"j([{"id":"r1","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","format":false},
           {"id":"c1","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture"}])j",
       {}, "needs_repair; vb_audio_cable cable cable degraded_open_failed r=r1 c=c1"},
      {"CaptureMissing", R"j([{"id":"r1","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render"}])j", {},
       "needs_repair; vb_audio_cable cable cable degraded_endpoint_missing r=r1 c=-"},
      {"SecondEndpointOfTheSameNameIsAmbiguous",
       R"j([{"id":"r1","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render"},
           {"id":"c1","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture"},
           {"id":"x","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","service":"other"}])j",
       {.output_id = "r1"}, "needs_repair; vb_audio_cable cable cable degraded_ambiguous selected r=r1 c=c1"},
      {"CablesAAndBOnOneAdapter",
       R"j([{"id":"ra","name":"CABLE-A Input (VB-Audio Cable A)","dir":"render","path":"P"},
           {"id":"ca","name":"CABLE-A Output (VB-Audio Cable A)","dir":"capture","path":"P"},
           {"id":"rb","name":"CABLE-B Input (VB-Audio Cable B)","dir":"render","path":"P"},
           {"id":"cb","name":"CABLE-B Output (VB-Audio Cable B)","dir":"capture","path":"P"}])j",
       {},
       "ready_unselected; vb_audio_cable cable-a cable a@P ready_unselected r=ra c=ca; "
       "vb_audio_cable cable-b cable b@P ready_unselected r=rb c=cb"},
      {"SixteenChannelRenderTakesTheOrdinaryCapture",
       R"j([{"id":"r16","name":"CABLE In 16ch (VB-Audio Virtual Cable)","dir":"render","path":"P"},
           {"id":"c1","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture","path":"P"}])j",
       {}, "ready_unselected; vb_audio_cable cable in 16ch cable@P ready_unselected r=r16 c=c1"},
      {"SixteenChannelBesideTheOrdinaryRender",
       R"j([{"id":"r16","name":"CABLE In 16ch (VB-Audio Virtual Cable)","dir":"render","path":"P"},
           {"id":"r1","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","path":"P"},
           {"id":"c1","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture","path":"P"}])j",
       {},
       "ready_unselected; vb_audio_cable cable cable@P ready_unselected r=r1 c=c1; "
       "vb_audio_cable cable in 16ch cable@P ready_unselected r=r16 c=c1"},
      {"LoneSidesOnOneAdapterMerge",
       R"j([{"id":"r","name":"My Cable (VB-Audio Virtual Cable)","dir":"render","path":"P"},
           {"id":"c","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture","path":"P"}])j",
       {}, "ready_unselected; vb_audio_cable my cable cable@P ready_unselected r=r c=c"},
      {"DifferentCablesStayApart",
       R"j([{"id":"ra","name":"CABLE-A Input (VB-Audio Cable A)","dir":"render","path":"P"},
           {"id":"cb","name":"CABLE-B Output (VB-Audio Cable B)","dir":"capture","path":"P"}])j",
       {},
       "needs_repair; vb_audio_cable cable-a cable a@P degraded_endpoint_missing r=ra c=-; "
       "vb_audio_cable cable-b cable b@P degraded_endpoint_missing r=- c=cb"},
      {"TwoAdaptersTwoCandidatesPathlessFirst",
       R"j([{"id":"r2","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","path":"Q"},
           {"id":"c2","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture","path":"Q"},
           {"id":"r1","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","path":"P"},
           {"id":"c1","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture","path":"P"},
           {"id":"r0","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","active":false}])j",
       {},
       "needs_repair; vb_audio_cable cable cable degraded_endpoint_missing r=r0 c=-; "
       "vb_audio_cable cable cable@P degraded_ambiguous r=r1 c=c1; vb_audio_cable cable cable@Q degraded_ambiguous r=r2 c=c2"},
      {"ActiveEndpointWinsItsSlot",
       R"j([{"id":"a","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","active":false},
           {"id":"b","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render"},
           {"id":"c1","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture"}])j",
       {}, "ready_unselected; vb_audio_cable cable cable ready_unselected r=b c=c1"},
      {"VoicemeeterGathersItsEndpoints",
       R"j([{"id":"v1","name":"Voicemeeter Input (VB-Audio Voicemeeter VAIO)","dir":"render"},
           {"id":"v2","name":"Voicemeeter AUX Input (VB-Audio Voicemeeter AUX VAIO)","dir":"render"},
           {"id":"vc","name":"Voicemeeter Out B1 (VB-Audio Voicemeeter VAIO)","dir":"capture"}])j",
       {}, "ready_unselected; generic_compatible generic_compatible ready_unselected r=v2 c=vc"},
      {"VoicemeeterNeedsBothIds",
       R"j([{"id":"v1","name":"Voicemeeter Input (VB-Audio Voicemeeter VAIO)","dir":"render"},
           {"id":"vc","name":"Voicemeeter Out B1 (VB-Audio Voicemeeter VAIO)","dir":"capture"}])j",
       {.output_id = "v1"}, "ready_unselected; generic_compatible generic_compatible ready_unselected r=v1 c=vc"},
      {"VoicemeeterWithBothIds",
       R"j([{"id":"v1","name":"Voicemeeter Input (VB-Audio Voicemeeter VAIO)","dir":"render"},
           {"id":"vc","name":"Voicemeeter Out B1 (VB-Audio Voicemeeter VAIO)","dir":"capture"}])j",
       {.output_id = "v1", .input_id = "vc"},
       "ready_selected; generic_compatible generic_compatible ready_selected selected r=v1 c=vc"},
      {"AChoiceOfTwoCandidatesSelectsNone",
       R"j([{"id":"r1","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","path":"P"},
           {"id":"c1","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture","path":"P"},
           {"id":"r2","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","path":"Q","active":false},
           {"id":"c2","name":"CABLE Output (VB-Audio Virtual Cable)","dir":"capture","path":"Q","active":false}])j",
       {.output_device = "CABLE Input (VB-Audio Virtual Cable)"},
       "ready_unselected; vb_audio_cable cable cable@P ready_unselected r=r1 c=c1; "
       "vb_audio_cable cable cable@Q degraded_disabled r=r2 c=c2"},
      {"ProviderOrderWithNothingSelected",
       R"j([{"id":"l","name":"Line 1 (Virtual Audio Cable)","dir":"render"},
           {"id":"s","name":"Speakers (Realtek Audio)","dir":"render"},
           {"id":"t","name":"Odd","dir":"capture","service":"vrtaucbl"},
           {"id":"bh","name":"BlackHole 2ch","dir":"render"},
           {"id":"cb","name":"CABLE Input","dir":"render"}])j",
       {},
       "needs_repair; blackhole blackhole 2ch degraded_endpoint_missing r=bh c=-; "
       "vb_audio_cable cable degraded_endpoint_missing r=cb c=-; "
       "vac_varnek line 1 (virtual audio cable) degraded_endpoint_missing r=l c=-; "
       "vac_varnek odd degraded_endpoint_missing r=- c=t"},
      {"OwnCableIsOneReadyCandidate", kOwnCable, {},
       "ready_unselected; linux_kivo_daze_sink kivo_daze_sink@ROOT:module-null-sink:kivo_daze_sink ready_unselected "
       "r=kivo_daze_sink c=kivo_daze_mic"},
      {"OwnCableWithoutItsSourceMissesAnEndpoint",
       R"j([{"id":"kivo_daze_sink","name":"Kivo Daze Virtual Cable","dir":"render","path":"P"},
           {"id":"kivo_daze_sink.monitor","name":"Monitor of Kivo Daze Virtual Cable","dir":"capture","path":"P"}])j",
       {}, "needs_repair; linux_kivo_daze_sink kivo_daze_sink@P degraded_endpoint_missing r=kivo_daze_sink c=-"},
      {"OwnCableSelectedByItsSavedIds", kOwnCable,
       {.provider = "linux_kivo_daze_sink", .output_id = "kivo_daze_sink", .input_id = "kivo_daze_mic"},
       "ready_selected; linux_kivo_daze_sink kivo_daze_sink@ROOT:module-null-sink:kivo_daze_sink ready_selected "
       "selected r=kivo_daze_sink c=kivo_daze_mic"},
  };
  for (const Case& c : cases) {
    // The trace puts the row's name on each failure below, including a failed parse inside
    // identities, which would otherwise not say which row it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(build_virtual_cable_inventory(identities(c.endpoints), c.saved)), c.want);
  }
}

TEST(VirtualCableInventory, AFallbackIdOfTwoEndpointsStaysAsSaved) {
  // A fallback id carries direction and name in place of a real endpoint id. It can be resolved
  // only while one active endpoint has that name, as in the table row
  // FallbackIdResolvesToTheOneActiveEndpoint.
  const std::string saved = "fallback:render:CABLE Input (VB-Audio Virtual Cable)";
  const auto inventory = build_virtual_cable_inventory(
      identities(R"j([{"id":"r1","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","path":"P"},
                     {"id":"r2","name":"CABLE Input (VB-Audio Virtual Cable)","dir":"render","path":"Q"}])j"),
      {.output_id = saved});
  // Here r1 and r2 both bear the name, so picking either would be a guess. The saved text has to
  // come back unchanged, so the user's choice is not lost.
  EXPECT_EQ(inventory.selected_output_id, saved);
  // The name fits the endpoints on P and on Q alike, so neither may claim the choice.
  for (const auto& c : inventory.candidates) EXPECT_FALSE(c.selected);
}

TEST(VirtualCableInventory, WritesItsJsonWithEveryKeyInOrder) {
  // The text is compared whole, so key order and explicit nulls are part of the contract. With no
  // endpoints the setup option is still offered, and the saved provider and input id are echoed
  // although nothing matches them. The output id was not saved and is written as null, not left
  // out.
  EXPECT_EQ(build_virtual_cable_inventory({}, {.provider = "vb_audio_cable", .input_id = "x"}).serialize(),
            R"({"platform":"linux","candidates":[],"setupOptions":[{"providerId":"linux_kivo_daze_sink",)"
            R"("providerName":"Kivo Daze virtual microphone","recommended":true,"downloadUrl":null,)"
            R"("vendorUrl":"https://docs.pipewire.org/pipewire/page_pulse_module_null_sink.html",)"
            R"("licenseScope":"open_source","setupKind":"in_app","setupCommand":"install_vb_cable"}],)"
            R"("overallStatus":"missing","selectedProviderId":"vb_audio_cable","selectedOutputId":null,)"
            R"("selectedInputId":"x"})");
  const auto inventory = build_virtual_cable_inventory(identities(kOwnCable), {});
  const std::string json = inventory.serialize();
  // The fragment runs from one endpoint object into the next. It therefore fixes the four keys of
  // the render endpoint, their order, the closing brace after formatAvailable, and the fact that
  // captureEndpoint follows directly with the microphone's id.
  EXPECT_NE(json.find(R"("renderEndpoint":{"id":"kivo_daze_sink","name":"Kivo Daze Virtual Cable","active":true,)"
                      R"("formatAvailable":true},"captureEndpoint":{"id":"kivo_daze_mic")"),
            std::string::npos)
      << json;
  // Nothing is selected in this inventory, so the name comes from a candidate that is merely
  // ready.
  EXPECT_EQ(detected_cable_render_name(inventory), "Kivo Daze Virtual Cable");
}

TEST(VirtualCableInventory, PairKeysNormaliseNamesPerProduct) {
  // The key is lower case and drops the direction word, the brackets and the words that the cables
  // of this product share. What remains is the same for the input and the output, which is how the
  // two sides find each other.
  EXPECT_EQ(cable_pair_key(CableProviderKind::VbAudioCable, "CABLE Input (VB-Audio Virtual Cable)"), "cable cable");
  // The cable's letter survives in both parts, so cables A and B on one adapter get different keys
  // and are not paired with each other.
  EXPECT_EQ(cable_pair_key(CableProviderKind::VbAudioCable, "CABLE-A Input (VB-Audio Cable A)"), "cable-a cable a");
  // For this provider the name is just trimmed, lowered and its runs of spaces collapsed. The
  // bracketed part stays.
  EXPECT_EQ(cable_pair_key(CableProviderKind::Blackhole, "  BlackHole   2ch (x) "), "blackhole 2ch (x)");
  // This second key equals the ordinary cable's key, so a sixteen-channel render can take the
  // ordinary capture. Its own instance key still reads "cable in 16ch cable", which keeps it apart
  // from the ordinary render.
  EXPECT_EQ(sixteen_channel_pair_key("CABLE In 16ch (VB-Audio Virtual Cable)"), "cable cable");
  // A name without the sixteen-channel mark has no such key, so ordinary renders pair by
  // cable_pair_key.
  EXPECT_EQ(sixteen_channel_pair_key("CABLE Input"), std::nullopt);
}

TEST(EndpointRef, ReadsObjectsAndPairs) {
  struct Case {
    const char* json;
    // An empty optional means that the read has to be refused.
    std::optional<EndpointRef> want;
  };
  // The name is required and the id is not: an absent id and a null id both read as no id, while a
  // number is refused. Objects tolerate unknown keys. The pair form needs both places filled, with
  // null standing for no id.
  const Case cases[] = {
      {R"({"id":"a","name":"A","extra":1})", EndpointRef{"a", "A"}},
      {R"j(["a","A"])j", EndpointRef{"a", "A"}},
      {R"j([null,"A"])j", EndpointRef{std::nullopt, "A"}},
      {R"({"name":"A"})", EndpointRef{std::nullopt, "A"}},
      {R"({"id":null,"name":"A"})", EndpointRef{std::nullopt, "A"}},
      {R"({"id":"a"})", std::nullopt},
      {R"({"id":1,"name":"A"})", std::nullopt},
      {R"j(["a"])j", std::nullopt},
      {R"("A")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The parse result is dereferenced unchecked, so each row has to be well-formed JSON. What is
    // tested is the shape of the value, not the parser.
    const auto read = EndpointRef::deserialize(*base::json::parse(c.json));
    if (c.want) {
      // The result is compared without unwrapping it, so an unexpected refusal shows up as unequal
      // instead of being dereferenced.
      EXPECT_EQ(read, *c.want);
    } else {
      EXPECT_FALSE(read.has_value());
    }
  }
  // The error text names the missing key and is compared exactly.
  EXPECT_EQ(EndpointRef::deserialize(*base::json::parse(R"({"id":"a"})")).error(), "missing field `name`");
}

}  // namespace kivo::app::virtual_cable_test
