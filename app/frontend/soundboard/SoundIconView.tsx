import { glyphSize, resolveSoundIcon, type Sound } from "./soundboardRules";

// A sound's picture (round for voices and generated speech), or the generic sound glyph.
export function SoundIconView({ sound, size }: { sound: Pick<Sound, "id" | "path" | "icon" | "tags">; size: number }) {
  const icon = resolveSoundIcon(sound);
  if (!icon) {
    return (
      <span className="sound-glyph" aria-hidden="true" style={{ fontSize: glyphSize(size), width: size, height: size }}>
        🔊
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
