// The RVC synthesizer as an ONNX graph, built node by node from a parsed checkpoint: the text
// encoder with relative-position attention, the normalising flow run in reverse with its WaveNet
// couplings, and the HiFi-GAN decoder, plain or driven by a neural sine source.

import type { Checkpoint, TensorData, Weight, WeightDtype } from "./checkpoint";

export type AttributeType = "INT" | "INTS" | "FLOAT" | "FLOATS" | "STRING" | "TENSOR";
export interface Attribute {
  name: string;
  type: AttributeType;
  value: number | number[] | string | Initializer;
}
export interface GraphNode {
  opType: string;
  name: string;
  inputs: string[];
  outputs: string[];
  attributes: Attribute[];
}
export type ElemType = "FLOAT" | "INT64";
export interface ValueInfo {
  name: string;
  elemType: ElemType;
  shape: (number | string)[];
}
export interface Initializer {
  name: string;
  data: { data: TensorData; shape: number[]; dtype: WeightDtype };
}
export interface Graph {
  name: string;
  nodes: GraphNode[];
  inputs: ValueInfo[];
  outputs: ValueInfo[];
  initializers: Initializer[];
}

export const weightNotFound = (name: string) => `Weight not found: ${name}`;
export const weightNormNotFound = (g: string, v: string) => `Weight norm keys not found: ${g}, ${v}`;

// Folds magnitude g and direction v: w[o] = v[o] · g[o] / sqrt(Σ v[o]² + 1e-12), per first-axis slice.
export function foldWeightNorm(g: Weight, v: Weight): Weight {
  const direction = v.data as Float32Array;
  const magnitude = g.data as Float32Array;
  const channels = v.shape[0] ?? 1;
  const per = channels > 0 ? direction.length / channels : 0;
  const out = new Float32Array(direction.length);
  for (let o = 0; o < channels; o++) {
    let sum = 0;
    for (let i = o * per; i < (o + 1) * per; i++) sum += direction[i] * direction[i];
    const scale = Number(magnitude[o]) / Math.sqrt(sum + 1e-12);
    for (let i = o * per; i < (o + 1) * per; i++) out[i] = direction[i] * scale;
  }
  return { data: out, shape: [...v.shape], dtype: "float32", requiresGrad: false };
}

interface ConvOptions {
  kernel?: number;
  stride?: number;
  pad?: number;
  dilation?: number;
  bias?: boolean;
  base?: string;
}

class Builder {
  private counter = 0;
  readonly nodes: GraphNode[] = [];
  readonly inputs: ValueInfo[] = [];
  readonly outputs: ValueInfo[] = [];
  readonly initializers: Initializer[] = [];
  private readonly added = new Set<string>();

  constructor(private readonly weights: Map<string, Weight>) {}

  fresh(base: string) {
    return `${base}_${this.counter++}`;
  }

  op(opType: string, inputs: string[], attributes: Attribute[] = [], base = opType.toLowerCase()): string {
    const output = this.fresh(base);
    this.nodes.push({ opType, name: this.fresh(opType.toLowerCase()), inputs, outputs: [output], attributes });
    return output;
  }

  opMany(opType: string, inputs: string[], attributes: Attribute[], bases: string[]): string[] {
    const outputs = bases.map((base) => this.fresh(base));
    this.nodes.push({ opType, name: this.fresh(opType.toLowerCase()), inputs, outputs, attributes });
    return outputs;
  }

  constant(base: string, data: TensorData, shape: number[]): string {
    const name = this.fresh(base);
    this.initializers.push({ name, data: { data, shape, dtype: data instanceof BigInt64Array ? "int64" : "float32" } });
    return name;
  }
  scalar = (value: number, base = "const") => this.constant(base, Float32Array.of(value), []);
  ints = (values: number[], base = "const") => this.constant(base, BigInt64Array.from(values.map((value) => BigInt(value))), [values.length]);
  intScalar = (value: number, base = "const") => this.constant(base, BigInt64Array.of(BigInt(value)), []);

  has = (name: string) => this.weights.has(name);
  shapeOf = (name: string) => this.weights.get(name)?.shape;

  private initializer(name: string, weight: Weight) {
    if (this.added.has(name)) return name;
    this.added.add(name);
    this.initializers.push({ name, data: { data: weight.data, shape: weight.shape, dtype: weight.dtype } });
    return name;
  }

  weight(name: string): string {
    const weight = this.weights.get(name);
    if (!weight) throw new Error(weightNotFound(name));
    return this.initializer(name, weight);
  }

  // A layer's weight, plain or stored as magnitude and direction; the initializer's name.
  layerWeight(layer: string): string {
    const plain = `${layer}.weight`;
    if (this.weights.has(plain)) return this.weight(plain);
    if (this.added.has(plain)) return plain;
    const folded = this.foldedWeight(layer);
    if (!folded) throw new Error(weightNotFound(plain));
    return this.initializer(plain, folded);
  }

  // The folded weight of a layer stored as a pair; null when the layer has no pair at all.
  foldedWeight(layer: string): Weight | null {
    for (const [g, v] of [
      [`${layer}.parametrizations.weight.original0`, `${layer}.parametrizations.weight.original1`],
      [`${layer}.weight_g`, `${layer}.weight_v`],
    ]) {
      const magnitude = this.weights.get(g);
      const direction = this.weights.get(v);
      if (!magnitude && !direction) continue;
      if (!magnitude || !direction) throw new Error(weightNormNotFound(g, v));
      return foldWeightNorm(magnitude, direction);
    }
    return null;
  }

  // The weight's shape whichever form it is stored in.
  layerShape(layer: string): number[] | undefined {
    return (
      this.shapeOf(`${layer}.weight`) ??
      this.shapeOf(`${layer}.parametrizations.weight.original1`) ??
      this.shapeOf(`${layer}.weight_v`)
    );
  }

  hasLayer(layer: string) {
    return this.layerShape(layer) !== undefined;
  }

  bias(layer: string): string[] {
    return this.has(`${layer}.bias`) ? [this.weight(`${layer}.bias`)] : [];
  }

  conv(x: string, layer: string, { kernel = 1, stride = 1, pad = 0, dilation = 1, bias = true, base = "conv" }: ConvOptions = {}) {
    const inputs = [x, this.layerWeight(layer), ...(bias ? this.bias(layer) : [])];
    return this.op(
      "Conv",
      inputs,
      [intsAttr("kernel_shape", [kernel]), intsAttr("strides", [stride]), intsAttr("pads", [pad, pad]), intsAttr("dilations", [dilation]), intAttr("group", 1)],
      base,
    );
  }

  convTranspose(x: string, layer: string, kernel: number, stride: number, pad: number, outputPadding: number) {
    const attributes = [intsAttr("kernel_shape", [kernel]), intsAttr("strides", [stride]), intsAttr("pads", [pad, pad])];
    if (outputPadding !== 0) attributes.push(intsAttr("output_padding", [outputPadding]));
    attributes.push(intsAttr("dilations", [1]), intAttr("group", 1));
    return this.op("ConvTranspose", [x, this.layerWeight(layer), ...this.bias(layer)], attributes, "upsample");
  }

  linear(x: string, layer: string, base = "linear") {
    const transposed = this.op("Transpose", [this.layerWeight(layer)], [intsAttr("perm", [1, 0])], `${base}_weight_t`);
    const product = this.op("MatMul", [x, transposed], [], base);
    const bias = this.bias(layer);
    return bias.length ? this.op("Add", [product, bias[0]], [], base) : product;
  }

  add = (a: string, b: string, base = "add") => this.op("Add", [a, b], [], base);
  sub = (a: string, b: string, base = "sub") => this.op("Sub", [a, b], [], base);
  mul = (a: string, b: string, base = "mul") => this.op("Mul", [a, b], [], base);
  div = (a: string, b: string, base = "div") => this.op("Div", [a, b], [], base);
  matmul = (a: string, b: string, base = "matmul") => this.op("MatMul", [a, b], [], base);
  transpose = (x: string, perm: number[], base = "transpose") => this.op("Transpose", [x], [intsAttr("perm", perm)], base);
  leakyRelu = (x: string, alpha: number) => this.op("LeakyRelu", [x], [floatAttr("alpha", alpha)], "leaky_relu");
  unsqueeze = (x: string, axes: number[], base = "unsqueeze") => this.op("Unsqueeze", [x, this.ints(axes, "axes")], [], base);
  reshape = (x: string, shape: string, base = "reshape") => this.op("Reshape", [x, shape], [intAttr("allowzero", 0)], base);
  concat = (parts: string[], axis: number, base = "concat") => this.op("Concat", parts, [intAttr("axis", axis)], base);
  gather = (x: string, indices: string, axis: number, base = "gather") => this.op("Gather", [x, indices], [intAttr("axis", axis)], base);
  slice = (x: string, starts: string, ends: string, axes: number[], base = "slice") =>
    this.op("Slice", [x, starts, ends, this.ints(axes, "slice_axes"), this.ints(axes.map(() => 1), "slice_steps")], [], base);
  sliceChannels = (x: string, from: number, to: number, base = "channels") => this.slice(x, this.ints([from], "starts"), this.ints([to], "ends"), [1], base);
  pad = (x: string, pads: string, base = "pad") => this.op("Pad", [x, pads], [stringAttr("mode", "constant")], base);
  dim = (x: string, index: number, base = "dim") => this.gather(this.op("Shape", [x], [], "shape"), this.ints([index], "index"), 0, base);
}

const intAttr = (name: string, value: number): Attribute => ({ name, type: "INT", value });
const intsAttr = (name: string, value: number[]): Attribute => ({ name, type: "INTS", value });
const floatAttr = (name: string, value: number): Attribute => ({ name, type: "FLOAT", value });
const stringAttr = (name: string, value: string): Attribute => ({ name, type: "STRING", value });

// Layer normalisation over the channels of [batch, channels, time].
function layerNorm(b: Builder, x: string, prefix: string) {
  const last = b.transpose(x, [0, 2, 1], "ln_in");
  const normal = b.op("LayerNormalization", [last, b.weight(`${prefix}.gamma`), b.weight(`${prefix}.beta`)], [intAttr("axis", -1), floatAttr("epsilon", 1e-5)], "ln");
  return b.transpose(normal, [0, 2, 1], "ln_out");
}

function attention(b: Builder, prefix: string, x: string, attnMask: string, hidden: number, heads: number) {
  const width = hidden / heads;
  const q0 = b.conv(x, `${prefix}conv_q`, { base: "q_proj" });
  const k0 = b.conv(x, `${prefix}conv_k`, { base: "k_proj" });
  const v0 = b.conv(x, `${prefix}conv_v`, { base: "v_proj" });
  const batch = b.dim(q0, 0, "batch");
  const length = b.dim(q0, 2, "length");
  const headShape = b.concat([batch, b.ints([heads, width], "heads"), length], 0, "head_shape");
  const split = (t: string, base: string) => b.transpose(b.reshape(t, headShape, base), [0, 1, 3, 2], base);
  const q = b.mul(split(q0, "q"), b.scalar(1 / Math.sqrt(width), "q_scale"), "q_scaled");
  const k = split(k0, "k");
  const v = split(v0, "v");
  let scores = b.matmul(q, b.transpose(k, [0, 1, 3, 2], "k_t"), "scores");

  const one = b.ints([1], "one");
  const zero = b.ints([0], "zero");
  const twoLMinus1 = b.sub(b.mul(length, b.ints([2], "two")), one, "two_l_minus_1");
  const relative = (table: string) => {
    const window = Math.floor(((b.shapeOf(table)?.[1] ?? 1) - 1) / 2);
    const reach = b.ints([window + 1], "window_reach");
    const padLength = b.op("Max", [b.sub(length, reach), zero], [], "rel_pad");
    const start = b.op("Max", [b.sub(reach, length), zero], [], "rel_start");
    const end = b.add(start, twoLMinus1, "rel_end");
    const pads = b.concat([zero, padLength, zero, zero, padLength, zero], 0, "rel_pads");
    const padded = b.pad(b.weight(table), pads, "rel_padded");
    return b.slice(padded, start, end, [1], "rel_emb");
  };

  if (b.has(`${prefix}emb_rel_k`)) {
    const embeddings = b.transpose(b.unsqueeze(relative(`${prefix}emb_rel_k`), [0]), [0, 1, 3, 2], "rel_k_t");
    const logits = b.matmul(q, embeddings, "rel_logits");
    // relative to absolute positions
    const padded = b.pad(logits, b.ints([0, 0, 0, 0, 0, 0, 0, 1], "pads"), "rel_abs_pad");
    const flat = b.reshape(padded, b.ints([0, 0, -1], "flat_shape"), "rel_abs_flat");
    const tail = b.sub(length, one, "l_minus_1");
    const flatPadded = b.pad(flat, b.concat([b.ints([0, 0, 0, 0, 0], "pads"), tail], 0, "pads"), "rel_abs_flat_pad");
    const rows = b.reshape(flatPadded, b.concat([b.ints([0, 0, -1], "shape"), twoLMinus1], 0, "shape"), "rel_abs_rows");
    const absolute = b.slice(rows, b.concat([zero, tail], 0, "starts"), b.concat([length, twoLMinus1], 0, "ends"), [2, 3], "rel_abs");
    scores = b.add(scores, absolute, "scores");
  }
  const masked = b.op("Equal", [attnMask, b.scalar(0, "zero_f")], [], "mask_zero");
  scores = b.op("Where", [masked, b.scalar(-1e4, "neg_fill"), scores], [], "scores_masked");
  const weights = b.op("Softmax", [scores], [intAttr("axis", -1)], "attn_weights");
  let output = b.matmul(weights, v, "attn_out");
  if (b.has(`${prefix}emb_rel_v`)) {
    // absolute to relative positions
    const tail = b.sub(length, one, "l_minus_1");
    const padded = b.pad(weights, b.concat([b.ints([0, 0, 0, 0, 0, 0, 0], "pads"), tail], 0, "pads"), "abs_rel_pad");
    const flat = b.reshape(padded, b.ints([0, 0, -1], "flat_shape"), "abs_rel_flat");
    const front = b.pad(flat, b.concat([b.ints([0, 0], "pads"), length, b.ints([0, 0, 0], "pads")], 0, "pads"), "abs_rel_front");
    const rows = b.reshape(front, b.concat([b.ints([0, 0], "shape"), length, b.mul(length, b.ints([2], "two"))], 0, "shape"), "abs_rel_rows");
    const relativeWeights = b.slice(rows, one, b.mul(length, b.ints([2], "two")), [3], "abs_rel");
    const values = b.unsqueeze(relative(`${prefix}emb_rel_v`), [0], "rel_v");
    output = b.add(output, b.matmul(relativeWeights, values, "rel_values"), "attn_out");
  }
  const back = b.transpose(output, [0, 1, 3, 2], "attn_back");
  const merged = b.reshape(back, b.concat([batch, b.ints([hidden], "hidden"), length], 0, "merged_shape"), "attn_merged");
  return b.conv(merged, `${prefix}conv_o`, { base: "o_proj" });
}

function feedForward(b: Builder, prefix: string, x: string, mask: string, kernel: number) {
  const pad = Math.floor((kernel - 1) / 2);
  let y = b.conv(b.mul(x, mask, "ffn_in"), `${prefix}conv_1`, { kernel, pad, base: "ffn_1" });
  y = b.op("Relu", [y], [], "ffn_relu");
  y = b.conv(b.mul(y, mask, "ffn_mid"), `${prefix}conv_2`, { kernel, pad, base: "ffn_2" });
  return b.mul(y, mask, "ffn_out");
}

// The number of consecutive WaveNet layers from 0 (at most 20), 4 when there are none.
function waveNetLayers(b: Builder, prefix: string) {
  let count = 0;
  while (count < 20) {
    const layer = `${prefix}in_layers.${count}`;
    if (!b.hasLayer(layer) && !b.has(`${layer}.bias`) && !b.has(`${layer}.weight_g`) && !b.has(`${layer}.parametrizations.weight.original0`)) break;
    count++;
  }
  return count || 4;
}

function waveNet(b: Builder, prefix: string, input: string, mask: string, g: string | null, hidden: number, kernel: number, layers: number) {
  let x = input;
  let output = b.mul(x, b.scalar(0, "zero_f"), "wn_output");
  const gc = g && b.hasLayer(`${prefix}cond_layer`) ? b.conv(g, `${prefix}cond_layer`, { base: "wn_cond" }) : null;
  for (let i = 0; i < layers; i++) {
    const dilation = 1;
    const pad = Math.floor((kernel * dilation - dilation) / 2);
    let xIn = b.conv(x, `${prefix}in_layers.${i}`, { kernel, dilation, pad, base: "wn_in" });
    if (gc) xIn = b.add(xIn, b.sliceChannels(gc, 2 * hidden * i, 2 * hidden * (i + 1), "wn_cond_slice"), "wn_in");
    const acts = b.mul(
      b.op("Tanh", [b.sliceChannels(xIn, 0, hidden, "wn_tanh_in")], [], "wn_tanh"),
      b.op("Sigmoid", [b.sliceChannels(xIn, hidden, 2 * hidden, "wn_sigmoid_in")], [], "wn_sigmoid"),
      "wn_acts",
    );
    const resSkip = b.conv(acts, `${prefix}res_skip_layers.${i}`, { base: "wn_res_skip" });
    if (i === layers - 1) output = b.add(output, resSkip, "wn_output");
    else {
      x = b.mul(b.add(x, b.sliceChannels(resSkip, 0, hidden, "wn_res"), "wn_x"), mask, "wn_x");
      output = b.add(output, b.sliceChannels(resSkip, hidden, 2 * hidden, "wn_skip"), "wn_output");
    }
  }
  return b.mul(output, mask, "wn_result");
}

function resBlock(b: Builder, prefix: string, input: string, kernel: number, dilations: number[]) {
  let x = input;
  dilations.forEach((dilation, m) => {
    let t = b.leakyRelu(x, 0.1);
    t = b.conv(t, `${prefix}convs1.${m}`, { kernel, dilation, pad: Math.floor((kernel * dilation - dilation) / 2), base: "res_conv1" });
    t = b.leakyRelu(t, 0.1);
    t = b.conv(t, `${prefix}convs2.${m}`, { kernel, pad: Math.floor((kernel - 1) / 2), base: "res_conv2" });
    x = b.add(t, x, "res_out");
  });
  return x;
}

// The harmonic source of the sine-driven decoder, [batch, 1, T·U].
function sineSource(b: Builder, f0: string, upsample: number, sampleRate: number) {
  const voiced = b.op("Cast", [b.op("Greater", [f0, b.scalar(0, "zero_f")], [], "voiced_flag")], [intAttr("to", 1)], "voiced");
  const steps = Float32Array.from({ length: upsample }, (_, i) => i + 1);
  const frames = b.unsqueeze(f0, [2], "f0_frames");
  const increments = b.mul(b.div(frames, b.scalar(sampleRate, "sample_rate"), "f0_norm"), b.constant("harmonic_steps", steps, [upsample]), "increments");
  const fmod = (x: string, base: string) => b.op("Mod", [x, b.scalar(1, "one_f")], [intAttr("fmod", 1)], base);
  const last = b.slice(increments, b.ints([0, upsample - 1], "starts"), b.ints([-1, upsample], "ends"), [1, 2], "frame_last");
  let c = b.sub(fmod(b.add(last, b.scalar(0.5, "half")), "wrap"), b.scalar(0.5, "half"), "wrap_centered");
  c = fmod(b.op("CumSum", [c, b.intScalar(1, "cumsum_axis")], [], "phase_cumsum"), "phase_wrap");
  c = b.pad(c, b.ints([0, 1, 0, 0, 0, 0], "pads"), "phase_offset");
  const phase = b.reshape(b.add(increments, c, "phase"), b.ints([0, -1, 1], "flat_shape"), "phase_flat");
  const sine = b.mul(b.op("Sin", [b.mul(phase, b.scalar(2 * Math.PI, "two_pi"))], [], "sine_raw"), b.scalar(0.1, "sine_amp"), "sine");
  const voicedUp = b.op(
    "Resize",
    [b.unsqueeze(voiced, [1], "voiced_frames"), "", b.constant("resize_scales", Float32Array.of(1, 1, upsample), [3])],
    [stringAttr("mode", "nearest"), stringAttr("coordinate_transformation_mode", "asymmetric"), stringAttr("nearest_mode", "floor")],
    "voiced_up",
  );
  const voicedSamples = b.transpose(voicedUp, [0, 2, 1], "voiced_samples");
  const unvoiced = b.sub(b.scalar(1, "one_f"), voicedSamples, "unvoiced");
  const amplitude = b.add(b.mul(voicedSamples, b.scalar(0.003, "noise_std")), b.mul(unvoiced, b.scalar(0.1 / 3, "noise_unvoiced")), "noise_amp");
  const noise = b.mul(amplitude, b.op("RandomNormalLike", [sine], [floatAttr("mean", 0), floatAttr("scale", 1), intAttr("dtype", 1)], "noise_normal"), "noise");
  const waveform = b.add(b.mul(sine, voicedSamples, "sine_voiced"), noise, "sine_waves");
  const source = b.op("Tanh", [b.linear(waveform, "dec.m_source.l_linear", "nsf_merge")], [], "nsf_source");
  return b.transpose(source, [0, 2, 1], "nsf_source");
}

function decoder(b: Builder, z: string, g: string, f0: string | null, checkpoint: Checkpoint) {
  const { config } = checkpoint;
  const rates = config.upsampleRates;
  const kernels = config.upsampleKernelSizes;
  const blocks = config.resblockKernelSizes.length;
  const source = f0 ? sineSource(b, f0, rates.reduce((product, rate) => product * rate, 1), Number(config.sr)) : null;
  let x = b.conv(z, "dec.conv_pre", { kernel: 7, pad: 3, base: "dec_pre" });
  if (b.hasLayer("dec.cond")) x = b.add(x, b.conv(g, "dec.cond", { base: "dec_cond" }), "dec_x");
  rates.forEach((rate, j) => {
    const kernel = kernels[j];
    x = b.leakyRelu(x, 0.1);
    const pad = rate % 2 === 0 ? Math.floor((kernel - rate) / 2) : Math.floor(rate / 2) + 1;
    x = b.convTranspose(x, `dec.ups.${j}`, kernel, rate, pad, rate % 2);
    if (source && b.has(`dec.noise_convs.${j}.weight`)) {
      const noiseKernel = b.shapeOf(`dec.noise_convs.${j}.weight`)?.[2] ?? 1;
      const stride = rates.slice(j + 1).reduce((product, r) => product * r, 1);
      const noisePad = stride === 1 ? 0 : Math.floor((noiseKernel - stride) / 2);
      x = b.add(x, b.conv(source, `dec.noise_convs.${j}`, { kernel: noiseKernel, stride, pad: noisePad, base: "noise_conv" }), "dec_x");
    }
    let sum: string | null = null;
    for (let block = 0; block < blocks; block++) {
      const out = resBlock(b, `dec.resblocks.${j * blocks + block}.`, x, config.resblockKernelSizes[block] ?? 3, config.resblockDilationSizes[block] ?? [1, 3, 5]);
      sum = sum ? b.add(sum, out, "res_sum") : out;
    }
    if (sum) x = b.mul(sum, b.scalar(1 / blocks, "res_mean"), "res_mean");
  });
  x = b.leakyRelu(x, 0.1);
  x = b.conv(x, "dec.conv_post", { kernel: 7, pad: 3, bias: false, base: "dec_post" });
  return b.op("Tanh", [x], [], "dec_audio");
}

export function buildSynthesizerGraph(checkpoint: Checkpoint): Graph {
  const { config, useF0 } = checkpoint;
  const b = new Builder(checkpoint.weights);
  const phoneWidth = checkpoint.version === "v2" ? 768 : 256;
  const hidden = config.hiddenChannels;
  const inter = config.interChannels;

  b.inputs.push({ name: "phone", elemType: "FLOAT", shape: [1, "phone_len", phoneWidth] }, { name: "phone_lengths", elemType: "INT64", shape: [1] });
  if (useF0) b.inputs.push({ name: "pitch", elemType: "INT64", shape: [1, "phone_len"] }, { name: "nsff0", elemType: "FLOAT", shape: [1, "phone_len"] });
  b.inputs.push({ name: "sid", elemType: "INT64", shape: [1] });

  const g = b.unsqueeze(b.gather(b.weight("emb_g.weight"), "sid", 0, "speaker"), [-1], "g");

  // text encoder
  let x = b.linear("phone", "enc_p.emb_phone", "phone_emb");
  if (useF0 && b.has("enc_p.emb_pitch.weight")) x = b.add(x, b.gather(b.weight("enc_p.emb_pitch.weight"), "pitch", 0, "pitch_emb"), "text_emb");
  x = b.mul(x, b.scalar(Math.sqrt(hidden), "emb_scale"), "text_emb");
  x = b.transpose(b.leakyRelu(x, 0.1), [0, 2, 1], "text_x");
  const length = b.op("Gather", [b.op("Shape", ["phone"], [], "phone_shape"), b.intScalar(1, "time_axis")], [intAttr("axis", 0)], "phone_len");
  const positions = b.unsqueeze(b.op("Range", [b.intScalar(0, "range_start"), length, b.intScalar(1, "range_step")], [], "positions"), [0], "positions");
  const below = b.op("Less", [positions, b.unsqueeze("phone_lengths", [1], "lengths")], [], "below_length");
  const mask = b.unsqueeze(b.op("Cast", [below], [intAttr("to", 1)], "x_mask"), [1], "x_mask");
  x = b.mul(x, mask, "text_x");
  const attnMask = b.mul(b.unsqueeze(mask, [3], "attn_rows"), b.unsqueeze(mask, [2], "attn_cols"), "attn_mask");
  const ffnKernel = config.filterChannels ? config.kernelSize : 3;
  for (let i = 0; i < config.nLayers; i++) {
    const prefix = "enc_p.encoder.";
    let y = attention(b, `${prefix}attn_layers.${i}.`, x, attnMask, hidden, config.nHeads);
    x = layerNorm(b, b.add(x, y, "enc_res"), `${prefix}norm_layers_1.${i}`);
    y = feedForward(b, `${prefix}ffn_layers.${i}.`, x, mask, ffnKernel);
    x = layerNorm(b, b.add(x, y, "enc_res"), `${prefix}norm_layers_2.${i}`);
  }
  x = b.mul(x, mask, "enc_out");
  const stats = b.mul(b.conv(x, "enc_p.proj", { base: "stats" }), mask, "stats");
  const [mean, logScale] = b.opMany("Split", [stats, b.ints([inter, inter], "split")], [intAttr("axis", 1)], ["m_p", "logs_p"]);

  // prior sample
  const normal = b.op("RandomNormalLike", [mean], [floatAttr("mean", 0), floatAttr("scale", 1), intAttr("dtype", 1)], "prior_noise");
  const spread = b.mul(b.op("Exp", [logScale], [], "prior_scale"), b.mul(normal, b.scalar(0.66666, "noise_scale")), "prior_spread");
  let z = b.mul(b.add(mean, spread, "z_p"), mask, "z_p");

  // flow, in reverse
  const reversed = b.ints(Array.from({ length: inter }, (_, i) => inter - 1 - i), "flip_indices");
  const half = inter / 2;
  for (let w = 3; w >= 0; w--) {
    z = b.gather(z, reversed, 1, "flip");
    const prefix = `flow.flows.${2 * w}.`;
    const [x0, x1] = b.opMany("Split", [z, b.ints([half, half], "split")], [intAttr("axis", 1)], ["flow_x0", "flow_x1"]);
    let h = b.mul(b.conv(x0, `${prefix}pre`, { base: "flow_pre" }), mask, "flow_h");
    const layers = waveNetLayers(b, `${prefix}enc.`);
    const kernel = b.layerShape(`${prefix}enc.in_layers.0`)?.[2] ?? 5;
    h = waveNet(b, `${prefix}enc.`, h, mask, g, hidden, kernel, layers);
    const m = b.mul(b.conv(h, `${prefix}post`, { base: "flow_post" }), mask, "flow_m");
    const shifted = b.mul(b.sub(x1, m, "flow_x1"), mask, "flow_x1");
    z = b.concat([x0, shifted], 1, "flow_out");
  }
  z = b.mul(z, mask, "z");

  const nsf = useF0 && b.has("dec.m_source.l_linear.weight");
  const audio = decoder(b, z, g, nsf ? "nsff0" : null, checkpoint);
  b.nodes.push({ opType: "Identity", name: b.fresh("identity"), inputs: [audio], outputs: ["audio"], attributes: [] });
  const sr = b.constant("sr_value", BigInt64Array.of(BigInt(config.sr as string | number | bigint)), [1]);
  b.nodes.push({ opType: "Identity", name: b.fresh("identity"), inputs: [sr], outputs: ["sr"], attributes: [] });
  b.outputs.push({ name: "audio", elemType: "FLOAT", shape: [1, 1, "audio_len"] }, { name: "sr", elemType: "INT64", shape: [1] });

  return { name: "RVC_Synthesizer", nodes: b.nodes, inputs: b.inputs, outputs: b.outputs, initializers: b.initializers };
}
