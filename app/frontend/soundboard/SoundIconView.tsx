import { glyphSize, resolveSoundIcon, type Sound } from "./soundboardRules";

// A sound's picture (round for voices and generated speech), or the generic sound glyph.
export function SoundIconView({ sound, size }: { sound: Pick<Sound, "id" | "path" | "icon" | "tags">; size: number }) {
  const icon = resolveSoundIcon(sound);
  if (!icon) {
    return (
      <span className="sound-glyph" aria-hidden="true" style={{ width: size, height: size }}>
        <svg width={glyphSize(size)} height={glyphSize(size)} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
          <path d="M11 5 6 9H3v6h3l5 4z" />
          <path d="M15.5 8.5a5 5 0 0 1 0 7M18.5 5.5a9 9 0 0 1 0 13" />
        </svg>
      </span>
    );
  }
  return (
    <img
      className={`sound-icon${icon.avatar ? " sound-icon--avatar" : ""}`}
      src={icon.src}
      alt=""
      width={size}
      height={size}
      decoding="async"
      loading="lazy"
      draggable={false}
      {...{ fetchpriority: "low" }}
    />
  );
}
