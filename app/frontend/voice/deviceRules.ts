// Sorting audio devices into kinds by their names and transport hints, and choosing a microphone
// and a listening device from the lists alone. Pure functions; the kinds also go into analytics
// as a session's device kinds. On PulseAudio a device's name is its description, so monitor
// sources ("Monitor of …") are loopback and never chosen.

export type Transport = "bluetooth_hfp" | "bluetooth" | "usb" | "internal" | "software" | "other";

export interface AudioDevice {
  name: string;
  isDefault?: boolean;
  stableId?: string | null;
  sampleRate?: number;
  channels?: number;
  hints?: { transport?: Transport | string; isVirtualCable?: boolean; deviceGroup?: string | null } | null;
}

export type InputKind =
  | "loopback"
  | "virtual"
  | "voice_processor"
  | "bluetooth_hfp"
  | "headset"
  | "interface"
  | "usb_mic"
  | "webcam"
  | "line"
  | "builtin"
  | "usb_audio"
  | "unknown";

export type OutputKind =
  | "virtual"
  | "voice_processor"
  | "bluetooth_hfp"
  | "mic_passthrough"
  | "hdmi"
  | "bluetooth_headphones"
  | "headset"
  | "headphones"
  | "interface"
  | "line"
  | "speaker"
  | "usb_audio"
  | "unknown";

export interface SavedChoice {
  name?: string | null;
  id?: string | null;
}

// A word list entry: a plain text is a case-insensitive substring; a RegExp is used as it is.
type Word = string | RegExp;

const whole = (word: string) => new RegExp(`(^|[^\\p{L}\\p{N}_])${word}($|[^\\p{L}\\p{N}_])`, "iu");
const matches = (name: string, words: readonly Word[]) => {
  const lower = name.toLowerCase();
  return words.some((word) => (typeof word === "string" ? lower.includes(word) : word.test(name)));
};

const STEREO_MIX: Word[] = [
  /stereo ?mix/i,
  /what ?u ?hear/i,
  /wave ?out ?mix/i,
  /rec\. ?playback/i,
  whole("loopback"),
  "monitor of ",
  "mezcla estéreo",
  "mixage stéréo",
  "missaggio stereo",
  "miks stereo",
  "mistura estéreo",
  "mixagem estéreo",
  "стерео микшер",
  "ステレオミキサー",
  "立体声混音",
  "立體聲混音",
  "스테레오 믹스",
  "stereo karışımı",
];

const VIRTUAL_DEVICE: Word[] = [
  "voicemod",
  "clownfish",
  "morphvox",
  "voice changer",
  "steam streaming",
  /virtual (audio|mic|microphone|cable|speakers?|device|input|output|sound card)/i,
  "kivo live",
  "droidcam",
  /obs (virtual|audio)/i,
  "zoom audio device",
  "teams audio",
  "nahimic mirroring",
  "virtual-audio-capturer",
  "dante virtual",
  "hi-fi cable",
  "splitcam",
  "manycam",
  "iriun",
  "wo mic",
  "vb-audio",
  "voicemeeter",
  "blackhole",
  "soundflower",
];

function isVirtualCableName(name: string): boolean {
  const lower = name.trim().toLowerCase();
  return (
    /voicemeeter|vb-audio|vb-cable|vbcable/.test(lower) ||
    /^cable ?in ?16ch/.test(lower) ||
    /^cable(-[a-d])? (input|output)/.test(lower) ||
    lower.includes("virtual audio cable") ||
    (lower.startsWith("line ") && lower.includes("virtual cable")) ||
    /blackhole|loopback|soundflower|steam streaming speakers/.test(lower)
  );
}

const isVirtualName = (name: string) => matches(name, VIRTUAL_DEVICE) || isVirtualCableName(name);

const VOICE_PROCESSOR: Word[] = ["nvidia broadcast", "rtx voice", "krisp", "steelseries sonar", whole("sonar"), "wave link", /elgato.*fx/i];

const HANDS_FREE: Word[] = [/hands-?free/i, whole("hfp"), whole("ag audio"), "freisprech", "manos libres", "mains libres", "vivavoce", "głośnomówiący"];

const HEADSET: Word[] = ["headset", "гарнитура", "ヘッドセット", "헤드셋", "耳麦", "micro-casque"];

const HEADPHONES: Word[] = [
  "headphone",
  "earphone",
  "earbud",
  "airpods",
  whole("buds"),
  /kopfh(ö|o)rer/i,
  "auriculares",
  "casque",
  "cuffie",
  "słuchawki",
  "наушники",
  "ヘッドホン",
  "ヘッドフォン",
  "耳机",
  "耳機",
  "헤드폰",
  "kulaklık",
  /fones? de ouvido/i,
  /(^|[^a-z])w[hfi]-/i,
  "beats",
  "galaxy buds",
  "pixel buds",
  "soundcore",
  "bose",
  "jabra",
  "plantronics",
  whole("poly"),
  "epos",
  "sennheiser",
  "arctis",
  "kraken",
  "blackshark",
  "barracuda",
  "virtuoso",
  whole("void"),
  /(^|[^a-z])hs\d\d/i,
  "hyperx cloud",
  /cloud (ii|iii|alpha|flight|stinger|mix|core|orbit)/i,
  "g pro x",
  /(^|[^a-z0-9])g[4-9]\d\d/i,
  /astro a\d/i,
  "turtle beach",
  /stealth \d/i,
  "logitech usb headset",
  "razer nari",
  /nova \d/i,
  /quantum \d\d\d/i,
];

const USB_MIC: Word[] = [
  "yeti",
  "snowball",
  /blue (ember|spark)/i,
  "quadcast",
  "solocast",
  "duocast",
  "seiren",
  /r(o|ø)de/i,
  "nt-usb",
  "podmic",
  "procaster",
  "samson",
  "q2u",
  "q9u",
  "meteor mic",
  /at20(05|20)/i,
  "atr2100",
  "audio-technica",
  "fifine",
  "shure",
  "mv7",
  "mv5",
  "elgato wave",
  "maono",
  "tonor",
  "usb microphone",
  "usb mic",
  "condenser",
];

const INTERFACE: Word[] = [
  "focusrite",
  "scarlett",
  "clarett",
  "audient",
  /evo [48]/i,
  "motu",
  "presonus",
  "steinberg",
  /(^|[^a-z])ur\d\d/i,
  "behringer",
  /umc\d/i,
  "uphoria",
  "ssl 2",
  "solid state logic",
  "goxlr",
  "rodecaster",
  "tascam",
  /zoom (uac|h\d|podtrak)/i,
  "m-audio",
  "universal audio",
  /volt \d/i,
  "apollo",
  "babyface",
  whole("rme"),
  "fireface",
  "komplete audio",
  "audiofuse",
  /id(4|14|22|44)/i,
  whole("xlr"),
  "yamaha ag",
  /ag0[36]/i,
  "mackie",
  "arturia",
  "line 6",
  "irig",
  "xenyx",
];

const WEBCAM: Word[] = ["webcam", "camera", whole("cam"), /(^|[^a-z])c[69]\d\d/i, "brio", "kiyo", "facecam", "streamcam", "lifecam", "insta360", "obsbot", "emeet"];

const LINE_IN: Word[] = ["line in", "line input", "line-in", "eingang", "entrada de línea", "entrée ligne", "ingresso linea", "ライン入力"];

const BUILTIN: Word[] = [
  "microphone array",
  "mic array",
  "internal mic",
  /built-?in/i,
  "realtek",
  "high definition audio",
  "smart sound",
  /intel.*sst/i,
  "conexant",
  "synaptics",
  "cirrus",
  whole("idt"),
  "via hd",
  "macbook",
  "imac",
  "mac mini",
  "mac studio",
  "amd audio",
  "sound blaster",
  "creative",
  "soundmax",
  "digital microphone",
  "front mic",
  "rear mic",
  "mic in",
  "mikrofonarray",
  "réseau de microphones",
];

const USB_AUDIO: Word[] = [whole("usb"), whole("dac"), "fiio", "schiit", "topping", "dragonfly", "usb-c to 3.5"];

const MICROPHONE_WORDS: Word[] = ["microphone", whole("mic"), "mikrofon", /micr(ó|o)fono/i, "microfone", "микрофон", "マイク", "麦克风", "麥克風", "마이크"];

const HDMI: Word[] = [
  "hdmi",
  "displayport",
  "display audio",
  "nvidia high definition",
  "amd high definition",
  "intel(r) display",
  whole("monitor"),
  whole("tv"),
  "lg ultra",
  "odyssey",
  whole("dell"),
  whole("aoc"),
  whole("benq"),
];

const LINE_OUT: Word[] = ["line out", /s\/?pdif/i, "optical", "digital output", "digital audio (s/pdif)", "realtek digital"];

const SPEAKER: Word[] = [
  "speaker",
  "lautsprecher",
  "altavoces",
  "haut-parleur",
  "altoparlanti",
  "głośniki",
  "динамики",
  "スピーカー",
  "扬声器",
  "揚聲器",
  "스피커",
  "hoparlör",
  "alto-falantes",
  "realtek",
  "high definition audio",
  "sound blaster",
  "creative",
  "edifier",
  "soundbar",
  "logitech z",
];

const transportOf = (device: AudioDevice) => device.hints?.transport ?? "other";

export function inputKind(device: AudioDevice): InputKind {
  const { name } = device;
  const transport = transportOf(device);
  if (matches(name, STEREO_MIX)) return "loopback";
  if (device.hints?.isVirtualCable || isVirtualName(name)) return "virtual";
  if (matches(name, VOICE_PROCESSOR)) return "voice_processor";
  if (transport === "bluetooth_hfp" || matches(name, HANDS_FREE)) return "bluetooth_hfp";
  if (matches(name, HEADSET) || matches(name, HEADPHONES)) return "headset";
  if (matches(name, INTERFACE)) return "interface";
  if (matches(name, USB_MIC)) return "usb_mic";
  if (matches(name, WEBCAM)) return "webcam";
  if (matches(name, LINE_IN)) return "line";
  if (transport === "internal" || matches(name, BUILTIN)) return "builtin";
  if (transport === "usb" || matches(name, USB_AUDIO)) return "usb_audio";
  if (transport === "bluetooth") return "headset";
  if (transport === "software") return "virtual";
  return "unknown";
}

// The text inside the last pair of parentheses that ends the name, without a leading "2-".
export function innerName(name: string): string | null {
  const match = /\(([^()]*)\)\s*$/.exec(name);
  if (!match) return null;
  const inner = match[1].replace(/^\d+-/, "").trim().toLowerCase();
  return inner || null;
}

export function sameDevice(a: AudioDevice, b: AudioDevice): boolean {
  const groupA = a.hints?.deviceGroup;
  const groupB = b.hints?.deviceGroup;
  if (groupA && groupB) return groupA === groupB;
  const innerA = innerName(a.name);
  return innerA !== null && innerA === innerName(b.name);
}

export function outputKind(device: AudioDevice, inputs: readonly AudioDevice[]): OutputKind {
  const { name } = device;
  const transport = transportOf(device);
  if (device.hints?.isVirtualCable || isVirtualName(name)) return "virtual";
  if (matches(name, VOICE_PROCESSOR)) return "voice_processor";
  if (transport === "bluetooth_hfp" || matches(name, HANDS_FREE)) return "bluetooth_hfp";
  const inner = innerName(name);
  if (inner !== null && !matches(inner, HEADSET) && !matches(inner, HEADPHONES)) {
    if (matches(inner, USB_MIC) || matches(inner, MICROPHONE_WORDS)) return "mic_passthrough";
    const siblings = inputs.filter((input) => sameDevice(input, device));
    if (siblings.length > 0 && siblings.every((input) => inputKind(input) === "usb_mic")) return "mic_passthrough";
  }
  if (matches(name, HDMI)) return "hdmi";
  const headsetOrPhones = matches(name, HEADSET) || matches(name, HEADPHONES);
  if (headsetOrPhones && transport === "bluetooth") return "bluetooth_headphones";
  if (matches(name, HEADSET)) return "headset";
  if (matches(name, HEADPHONES)) return "headphones";
  if (matches(name, INTERFACE)) return "interface";
  if (matches(name, LINE_OUT)) return "line";
  if (matches(name, SPEAKER)) return "speaker";
  if (transport === "usb" || matches(name, USB_AUDIO)) return "usb_audio";
  if (transport === "bluetooth") return "bluetooth_headphones";
  if (transport === "software") return "virtual";
  return "unknown";
}

const MIC_SCORES: Record<InputKind, number> = {
  usb_mic: 70,
  interface: 68,
  headset: 60,
  usb_audio: 55,
  builtin: 50,
  webcam: 40,
  bluetooth_hfp: 30,
  unknown: 25,
  voice_processor: 20,
  line: 10,
  virtual: -1,
  loopback: -1,
};

const LISTEN_SCORES: Record<OutputKind, number> = {
  headset: 70,
  headphones: 70,
  bluetooth_headphones: 60,
  interface: 50,
  usb_audio: 45,
  speaker: 40,
  line: 30,
  unknown: 30,
  hdmi: -1,
  mic_passthrough: -1,
  bluetooth_hfp: -1,
  virtual: -1,
  voice_processor: -1,
};

const TRUE_BUILTIN = /array|internal|built-?in|digital microphone|macbook|imac|smart sound/i;

export function microphoneScore(device: AudioDevice): number {
  const kind = inputKind(device);
  if (kind === "builtin" && !TRUE_BUILTIN.test(device.name)) return 38;
  return MIC_SCORES[kind];
}

export function listeningScore(device: AudioDevice, inputs: readonly AudioDevice[]): number {
  return LISTEN_SCORES[outputKind(device, inputs)];
}

function bestOf(devices: readonly AudioDevice[], score: (device: AudioDevice) => number): AudioDevice | null {
  let best: AudioDevice | null = null;
  let bestTotal = -Infinity;
  for (const device of devices) {
    const value = score(device);
    if (value < 0) continue;
    const total = value + (device.isDefault ? 0.5 : 0);
    if (total > bestTotal) {
      best = device;
      bestTotal = total;
    }
  }
  return best;
}

const HEADPHONE_KINDS: ReadonlySet<OutputKind> = new Set(["headset", "headphones", "bluetooth_headphones"]);

export function chooseMicrophone(inputs: readonly AudioDevice[], outputs: readonly AudioDevice[]): AudioDevice | null {
  const defaultInput = inputs.find((device) => device.isDefault);
  if (defaultInput && !["virtual", "loopback", "line"].includes(inputKind(defaultInput))) return defaultInput;
  const defaultOutput = outputs.find((device) => device.isDefault);
  if (defaultOutput && ["headset", "headphones"].includes(outputKind(defaultOutput, inputs))) {
    const paired = inputs.find((input) => inputKind(input) === "headset" && sameDevice(input, defaultOutput));
    if (paired) return paired;
  }
  return bestOf(inputs, microphoneScore);
}

export function chooseListeningDevice(
  outputs: readonly AudioDevice[],
  inputs: readonly AudioDevice[],
  microphone?: AudioDevice | null,
): AudioDevice | null {
  const kind = (device: AudioDevice) => outputKind(device, inputs);
  const defaultOutput = outputs.find((device) => device.isDefault);
  if (defaultOutput && HEADPHONE_KINDS.has(kind(defaultOutput))) return defaultOutput;
  if (microphone) {
    const paired = outputs.find((device) => HEADPHONE_KINDS.has(kind(device)) && sameDevice(device, microphone));
    if (paired) return paired;
  }
  const phones = bestOf(
    outputs.filter((device) => HEADPHONE_KINDS.has(kind(device))),
    (device) => listeningScore(device, inputs),
  );
  if (phones) return phones;
  // A microphone's own playback side is never a listening device, also when it is the default.
  if (defaultOutput && !["virtual", "voice_processor", "mic_passthrough"].includes(kind(defaultOutput))) return defaultOutput;
  return bestOf(outputs, (device) => listeningScore(device, inputs));
}

export function stableKey(device: AudioDevice): string {
  return device.stableId?.startsWith("coreaudio:") ? device.stableId : device.name;
}

export function deviceMatches(device: AudioDevice, text: string | null | undefined): boolean {
  return !!text && (stableKey(device) === text || device.name === text);
}

const normalizeName = (name: string) =>
  name
    .replace(/\(\d+-\s*/g, "(")
    .replace(/\s+/g, " ")
    .trim()
    .toLowerCase();

export function findSavedChoice(devices: readonly AudioDevice[], saved: SavedChoice | null | undefined): AudioDevice | null {
  if (!saved) return null;
  const ids = [saved.id, saved.name?.startsWith("coreaudio:") ? saved.name : null].filter((id): id is string => !!id);
  for (const id of ids) {
    const found = devices.filter((device) => device.stableId === id);
    if (found.length === 1) return found[0];
  }
  if (ids.some((id) => id.startsWith("coreaudio:"))) return null;
  const name = saved.name?.trim();
  if (!name) return null;
  const named = devices.filter((device) => device.name === name);
  if (named.length === 1) return named[0];
  if (named.length > 1) return null;
  const normalized = devices.filter((device) => normalizeName(device.name) === normalizeName(name));
  return normalized.length === 1 ? normalized[0] : null;
}

export type ResolveSource = "choice" | "fallback" | "auto" | "none";

export function resolveDevice(
  devices: readonly AudioDevice[],
  saved: SavedChoice | null | undefined,
  fallback: () => AudioDevice | null,
): { device: AudioDevice | null; source: ResolveSource } {
  const found = findSavedChoice(devices, saved);
  if (found) return { device: found, source: "choice" };
  const chosen = fallback();
  const hadChoice = !!(saved && (saved.name || saved.id));
  if (hadChoice) return { device: chosen, source: "fallback" };
  return { device: chosen, source: chosen ? "auto" : "none" };
}

export function acceptLegacy(
  devices: readonly AudioDevice[],
  legacy: SavedChoice | null | undefined,
  accept: (device: AudioDevice) => boolean,
): { name: string; id: string | null } | null {
  if (!legacy || !(legacy.name || legacy.id)) return null;
  const found = findSavedChoice(devices, legacy);
  const candidate = found ?? (legacy.name ? { name: legacy.name } : null);
  if (!candidate || !accept(candidate)) return null;
  return { name: legacy.name || candidate.name, id: found?.stableId ?? legacy.id ?? null };
}

export function deviceOptionLabel(device: AudioDevice, defaultSuffix: string): string {
  return device.isDefault ? `${device.name}${defaultSuffix}` : device.name;
}

// A stored text that names exactly one device becomes that device's stable key.
export function optionValueOf(devices: readonly AudioDevice[], stored: string | null | undefined): string {
  if (!stored) return "";
  const named = devices.filter((device) => device.name === stored);
  return named.length === 1 ? stableKey(named[0]) : stored;
}

// A device as the native side lists it; its older lists spell the flags in snake case.
export function normalizeDevice(raw: Record<string, unknown>): AudioDevice {
  return {
    name: typeof raw.name === "string" ? raw.name : "",
    isDefault: raw.isDefault === true || raw.is_default === true,
    stableId: typeof raw.stableId === "string" ? raw.stableId : null,
    sampleRate: typeof raw.sampleRate === "number" ? raw.sampleRate : typeof raw.sample_rate === "number" ? raw.sample_rate : undefined,
    channels: typeof raw.channels === "number" ? raw.channels : undefined,
    hints: (raw.hints as AudioDevice["hints"]) ?? null,
  };
}

// The two lists of a device refresh: [inputs, outputs] or {inputs, outputs}.
export function deviceListsOf(read: unknown): { inputs: AudioDevice[]; outputs: AudioDevice[] } {
  const pair = Array.isArray(read)
    ? { inputs: read[0], outputs: read[1] }
    : read && typeof read === "object"
      ? (read as { inputs?: unknown; outputs?: unknown })
      : {};
  const list = (value: unknown) =>
    Array.isArray(value) ? value.filter((entry) => entry && typeof entry === "object").map((entry) => normalizeDevice(entry as Record<string, unknown>)) : [];
  return { inputs: list(pair.inputs), outputs: list(pair.outputs) };
}
