// The help centre's topics: five categories and their questions, in the order they are shown.

export const HELP_CATEGORIES = ["getting-started", "audio", "models", "performance", "troubleshooting"] as const;
export type HelpCategory = (typeof HELP_CATEGORIES)[number];

export const HELP_QUESTIONS: ReadonlyArray<{ id: string; category: HelpCategory }> = [
  { id: "getStarted", category: "getting-started" },
  { id: "findModels", category: "getting-started" },
  { id: "modelVersions", category: "getting-started" },
  { id: "noAudio", category: "audio" },
  { id: "audioDelay", category: "audio" },
  { id: "choppyAudio", category: "audio" },
  { id: "pitchShift", category: "models" },
  { id: "pitchDetectors", category: "models" },
  { id: "dspVoices", category: "models" },
  { id: "chunkSize", category: "performance" },
  { id: "extra", category: "performance" },
  { id: "crossfade", category: "performance" },
  { id: "modelsNotLoaded", category: "troubleshooting" },
  { id: "microphonePermission", category: "troubleshooting" },
  { id: "crash", category: "troubleshooting" },
];

export function questionsOf(category: HelpCategory): string[] {
  return HELP_QUESTIONS.filter((question) => question.category === category).map((question) => question.id);
}

// Choosing a category expands only its first question.
export function expandedAfterChoosing(category: HelpCategory): Set<string> {
  return new Set(questionsOf(category).slice(0, 1));
}

export function toggled(expanded: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(expanded);
  if (!next.delete(id)) next.add(id);
  return next;
}

// An answer's lines, one paragraph each.
export function paragraphsOf(answer: string): string[] {
  return answer.split(/\r?\n/).filter((line) => line.trim() !== "");
}
