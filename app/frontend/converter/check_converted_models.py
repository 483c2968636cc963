#!/usr/bin/env python3
"""The converter end to end: PyTorch writes small RVC checkpoints, the page's converter (under
Vitest, in node) turns them into ONNX models, and ONNX Runtime runs them.

Usage: check_converted_models.py GENERATOR RUNNER FRONT_END_DIR WORK_DIR

Every converted model must pass the ONNX checker, have the synthesizer's input and output names
and run. A checkpoint without pitch whose prior log-scale is far negative gives a deterministic
output, which must match the generator's PyTorch forward of the same synthesizer within 1e-4.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import onnx
import onnx.helper
import torch

TOLERANCE = 1e-4


def run_model(runner, model, work, inputs):
    """Runs `model` on `inputs` (name -> array); the printed names and the outputs."""
    arguments = []
    for name, array in inputs.items():
        kind = "f32" if array.dtype == np.float32 else "i64"
        path = os.path.join(work, f"input_{name}.bin")
        array.tofile(path)
        arguments.append(f"{name}:{kind}:{','.join(str(d) for d in array.shape)}:{path}")
    done = subprocess.run([runner, model, work, *arguments], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{os.path.basename(model)} did not run: {done.stderr.strip()}")
    names = {"input": [], "output": []}
    outputs = {}
    for line in done.stdout.splitlines():
        fields = line.split()
        names[fields[0]].append(fields[1])
        if fields[0] == "output" and len(fields) == 4:
            shape = [int(d) for d in fields[3].split(",") if d]
            dtype = np.float32 if fields[2] == "f32" else np.int64
            outputs[fields[1]] = np.fromfile(os.path.join(work, f"{fields[1]}.bin"), dtype=dtype).reshape(shape)
    return names, outputs


def check_sine(generator, runner, model, work, inputs, case):
    """The neural source's sine (before its noise) against the generator's own computation of it."""
    found = importlib.util.spec_from_file_location("make_rvc_checkpoint", generator)
    fixtures = importlib.util.module_from_spec(found)
    found.loader.exec_module(fixtures)
    graph = onnx.load(model)
    sine = next(node.output[0] for node in graph.graph.node if node.op_type == "Mul" and node.input[0].startswith("sine_raw_"))
    graph.graph.output.append(onnx.helper.make_tensor_value_info(sine, onnx.TensorProto.FLOAT, None))
    probe = model.replace(".onnx", ".sine.onnx")
    onnx.save(graph, probe)
    _, outputs = run_model(runner, probe, work, inputs)
    expected = fixtures.sine_source(torch.from_numpy(inputs["nsff0"]), case["upsample"], case["sr"]).numpy()
    got = outputs[sine]
    name = os.path.basename(model)
    if got.shape != expected.shape:
        return [f"{name}: sine of shape {got.shape}, expected {expected.shape}"]
    difference = float(np.abs(got - expected).max())
    print(f"{name}: neural source sine, largest difference {difference:.2e}")
    return [f"{name}: the sine differs by {difference:.2e}"] if difference > TOLERANCE else []


def main():
    generator, runner, front_end, work = (os.path.abspath(argument) for argument in sys.argv[1:5])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    subprocess.run([sys.executable, generator, work], check=True)
    manifest = json.load(open(os.path.join(work, "manifest.json")))

    vitest = os.path.join(front_end, "node_modules", ".bin", "vitest")
    done = subprocess.run([vitest, "run", "--reporter=dot", "converter/pytorchCheckpoints.test.ts"], cwd=front_end,
                          env=dict(os.environ, KIVO_RVC_CHECKPOINT_DIR=work), capture_output=True, text=True)
    print(done.stdout[-3000:])
    if done.returncode != 0 or "skipped" in done.stdout:
        print(done.stderr[-3000:])
        raise AssertionError("the converter's PyTorch checkpoint tests failed")

    failures = []
    checked = 0
    for name, case in manifest.items():
        model = os.path.join(work, f"{name}.onnx")
        if case["in_layers"] == 0:
            if os.path.exists(model):
                failures.append(f"{name}: converted although its couplings have no in_layers")
            continue
        if not os.path.exists(model):
            failures.append(f"{name}: no converted model")
            continue
        onnx.checker.check_model(onnx.load(model), full_check=True)
        pitch = case["f0"] != 0
        expected_inputs = ["phone", "phone_lengths", "pitch", "nsff0", "sid"] if pitch else ["phone", "phone_lengths", "sid"]
        rng = np.random.default_rng(5)
        frames = 9
        inputs = {"phone": rng.standard_normal((1, frames, case["width"])).astype(np.float32),
                  "phone_lengths": np.array([frames], dtype=np.int64)}
        if pitch:
            inputs["pitch"] = rng.integers(1, 255, (1, frames)).astype(np.int64)
            f0 = rng.uniform(80, 400, (1, frames)).astype(np.float32)
            f0[0, :3] = 0  # unvoiced frames
            inputs["nsff0"] = f0
        inputs["sid"] = np.array([0], dtype=np.int64)
        names, outputs = run_model(runner, model, work, inputs)
        if names["input"] != expected_inputs or names["output"] != ["audio", "sr"]:
            failures.append(f"{name}: inputs {names['input']}, outputs {names['output']}")
            continue
        audio = outputs["audio"]
        if list(audio.shape) != [1, 1, frames * case["upsample"]] or not np.all(np.isfinite(audio)):
            failures.append(f"{name}: audio of shape {audio.shape}, finite: {np.all(np.isfinite(audio))}")
        if outputs["sr"].tolist() != [case["sr"]]:
            failures.append(f"{name}: sr {outputs['sr'].tolist()}")
        if pitch:
            failures += check_sine(generator, runner, model, work, inputs, case)
        for label in case.get("oracle", []):
            stored = np.load(os.path.join(work, f"{name}.{label}.inputs.npz"))
            oracle_inputs = {"phone": stored["phone"].astype(np.float32),
                             "phone_lengths": stored["phone_lengths"].astype(np.int64),
                             "sid": stored["sid"].astype(np.int64)}
            expected = np.load(os.path.join(work, f"{name}.{label}.expected.npy"))
            _, first = run_model(runner, model, work, oracle_inputs)
            _, again = run_model(runner, model, work, oracle_inputs)
            got = first["audio"]
            if got.shape != expected.shape:
                failures.append(f"{name} ({label}): audio {got.shape}, the forward gives {expected.shape}")
                continue
            difference = float(np.abs(got - expected).max())
            print(f"{name} ({label}, {expected.shape[-1]} samples): largest difference {difference:.2e}")
            if difference > TOLERANCE:
                failures.append(f"{name} ({label}): differs from the PyTorch forward by {difference:.2e}")
            if not np.array_equal(got, again["audio"]):
                failures.append(f"{name} ({label}): two runs differ")
            checked += 1
    if checked < 8:
        failures.append(f"only {checked} comparisons with the PyTorch forward ran")
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(f"{len(manifest)} checkpoints, {checked} comparisons with the PyTorch forward: all pass")


if __name__ == "__main__":
    main()
