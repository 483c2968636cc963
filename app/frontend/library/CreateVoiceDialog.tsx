// "Add New Voice": a name, a model (.onnx as it is, .pth converted here first), an optional index
// and a cropped avatar; errors stay inline with one recovery action and keep every selection.

import { lazy, Suspense, useRef, useState } from "react";
import { translate } from "../shell/localization";
import { captureEvent } from "../shell/pageAnalytics";
import { base64ToBytes, bytesToBase64, FILE_FILTERS, type ImportError, importErrorOf, type Invoke, isPthPath, type VoiceEntry } from "./voiceLibrary";

const AvatarCropDialog = lazy(() => import("./AvatarCropDialog").then((module) => ({ default: module.AvatarCropDialog })));

const t = (key: string, values?: Record<string, string>) => translate(`voiceLibraryPanel.create.${key}`, values);
const tr = (key: string, values?: Record<string, string>) => translate(key, values);
const lastComponent = (path: string) => path.split(/[\\/]/).pop() ?? path;

// Reads a .pth through the native side, converts it and writes the ONNX back; the written path.
export async function convertPthModel(invoke: Invoke, path: string, onStatus: (text: string) => void): Promise<{ path: string; sampleRate: number }> {
  onStatus(t("reading"));
  const base64 = await invoke<string>("read_file_as_base64", { path });
  onStatus(t("converting"));
  const { convertCheckpoint } = await import("../converter/rvcConverter");
  const converted = convertCheckpoint(base64ToBytes(base64), { opset: 17 });
  onStatus(t("saving"));
  const written = await invoke<string>("write_temp_onnx", { base64Data: bytesToBase64(converted.onnx) });
  return { path: written, sampleRate: converted.sampleRate };
}

export function CreateVoiceDialog({
  invoke,
  onClose,
  onCreated,
  onError,
}: {
  invoke: Invoke;
  onClose: () => void;
  onCreated: (voice: VoiceEntry) => void;
  onError: (text: string) => void;
}) {
  const [name, setName] = useState("");
  const [model, setModel] = useState<string | null>(null);
  // The file the user chose: a converted checkpoint's model is a temporary file the button never names.
  const [modelName, setModelName] = useState<string | null>(null);
  const [index, setIndex] = useState<string | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [cropSource, setCropSource] = useState<string | null>(null);
  const [converting, setConverting] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [fromPth, setFromPth] = useState(false);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<ImportError | null>(null);
  const nameField = useRef<HTMLInputElement | null>(null);

  const choose = async (slot: keyof typeof FILE_FILTERS): Promise<string | null> => {
    try {
      const chosen = await invoke<string | string[] | null>("plugin:dialog|open", { options: { multiple: false, filters: [FILE_FILTERS[slot]] } });
      return Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
    } catch (failure) {
      console.error("File selection error:", failure);
      setError(importErrorOf(failure, tr));
      return null;
    }
  };

  const chooseModel = async () => {
    const path = await choose("model");
    if (!path) return;
    setError(null);
    if (!isPthPath(path)) {
      setModel(path);
      setModelName(lastComponent(path));
      setStatus(null);
      setFromPth(false);
      return;
    }
    setModel(null);
    setConverting(true);
    try {
      const converted = await convertPthModel(invoke, path, setStatus);
      setModel(converted.path);
      setModelName(lastComponent(path));
      setFromPth(true);
      setStatus(t("converted", { rate: String(converted.sampleRate) }));
      captureEvent("pth_converted", { sampleRate: converted.sampleRate });
    } catch (failure) {
      console.error("PTH conversion failed:", failure);
      const message = failure instanceof Error ? failure.message : String(failure);
      setError(importErrorOf(`VOICE_IMPORT_CONVERSION_FAILED: ${message}`, tr));
      setStatus(null);
      setFromPth(false);
    } finally {
      setConverting(false);
    }
  };

  const chooseImage = async () => {
    const path = await choose("image");
    if (!path) return;
    try {
      setCropSource(await invoke<string>("read_image_as_base64", { path }));
    } catch (failure) {
      console.error("Failed to read image:", failure);
      onError(t("imageLoadFailed"));
    }
  };

  const create = async () => {
    if (!name.trim()) {
      setError(importErrorOf("VOICE_IMPORT_NAME_INVALID", tr));
      nameField.current?.focus();
      return;
    }
    if (!model) {
      setError({ kind: "unsupported", message: t("noModel"), action: "choose_model" });
      return;
    }
    setCreating(true);
    try {
      const voice = await invoke<VoiceEntry>("create_rvc_voice", {
        name: name.trim(),
        modelSourcePath: model,
        indexSourcePath: index,
        imageSourcePath: image,
      });
      captureEvent("voice_created", { has_index: !!index, has_image: !!image, from_pth: fromPth });
      onCreated(voice);
    } catch (failure) {
      setError(importErrorOf(failure, tr));
    } finally {
      setCreating(false);
    }
  };

  const recover = () => {
    if (!error) return;
    if (error.action === "rename") nameField.current?.focus();
    else if (error.action === "choose_model") void chooseModel();
    else void create();
  };

  return (
    <div className="library-modal-backdrop" onClick={(event) => event.target === event.currentTarget && onClose()}>
      <div className="library-modal" role="dialog" aria-modal="true" aria-label={t("title")}>
        <h3>{t("title")}</h3>
        <div className="create-voice-avatar">
          <button type="button" className="avatar-pick" title={tr("dsp.clickToSelect")} onClick={() => void chooseImage()}>
            {preview ? <img src={preview} alt="" /> : <span>{t("addAvatar")}</span>}
          </button>
          <div className="hint">
            <p>{t("squareHint")}</p>
            <p>{t("formats")}</p>
            {image ? (
              <button
                type="button"
                className="btn btn-sm"
                onClick={() => {
                  setImage(null);
                  setPreview(null);
                }}
              >
                {t("removeImage")}
              </button>
            ) : null}
          </div>
        </div>
        <label className="field">
          <span>
            {t("nameLabel")} <span aria-hidden="true">*</span>
          </span>
          <input
            ref={nameField}
            value={name}
            placeholder={t("namePlaceholder")}
            onChange={(event) => {
              setName(event.target.value);
              if (error && (error.kind === "name" || error.kind === "duplicate")) setError(null);
            }}
          />
        </label>
        <h4>{t("modelFiles")}</h4>
        <div className="field">
          <span>
            {t("modelLabel")} <span aria-hidden="true">*</span>
          </span>
          <button type="button" className="btn btn-sm" disabled={converting} onClick={() => void chooseModel()}>
            {model ? (modelName ?? lastComponent(model)) : t("selectModel")}
          </button>
          {converting ? (
            <span className="hint" role="status">
              <span className="spinner" aria-hidden="true" /> {status}
            </span>
          ) : status ? (
            <span className="accent" role="status">{`✓ ${status}`}</span>
          ) : null}
          <small className="hint">{t("modelHint")}</small>
        </div>
        <div className="field">
          <span>
            {t("indexLabel")} <small>{t("optional")}</small>
          </span>
          <button type="button" className="btn btn-sm" onClick={() => void choose("index").then((path) => path && setIndex(path))}>
            {index ? lastComponent(index) : t("selectIndex")}
          </button>
          <small className="hint">{t("indexHint")}</small>
        </div>
        {error ? (
          <div className="create-voice-error" role="alert">
            <strong>{t("notAdded")}</strong>
            <p>{error.message}</p>
            <button type="button" className="btn btn-sm" onClick={recover}>
              {t(`actions.${error.action}`)}
            </button>
          </div>
        ) : null}
        <footer className="library-modal-actions">
          <button type="button" className="btn btn-sm" onClick={onClose}>
            {t("cancel")}
          </button>
          <button type="button" className="btn btn-primary btn-sm" disabled={creating || converting || !model || !name.trim()} onClick={() => void create()}>
            {t("createVoice")}
          </button>
        </footer>
      </div>
      {cropSource ? (
        <Suspense fallback={null}>
          <AvatarCropDialog
            source={cropSource}
            onCancel={() => setCropSource(null)}
            onCropped={async (dataUrl) => {
              try {
                const path = await invoke<string>("save_cropped_avatar", { imageData: dataUrl });
                setImage(path);
                setPreview(dataUrl);
              } catch (failure) {
                console.error("Failed to save cropped image:", failure);
                onError(t("cropSaveFailed"));
              } finally {
                setCropSource(null);
              }
            }}
          />
        </Suspense>
      ) : null}
    </div>
  );
}
