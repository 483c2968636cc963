#!/usr/bin/env python3
"""The High Quality voice of mode_latency_bench: the real-width bench voice with a steady tone out.

Usage: mode_latency_bench_voice.py BENCH_VOICE_ONNX OUTPUT_ONNX

The bench voice (tests/fixtures/make_core_models.py --bench) weighs what a real voice weighs, but
its random weights answer every frame of a window with sound (the pitch embedding alone is
enough), so where a burst lies inside a block would be lost. This copy runs the same graph and
answers with 0.5 sin(2 pi 440 n / 48000) over the whole of the decoder's output, plus the decoded
audio times zero: the decoder still runs for every window, and each converted block comes out at
one level from its first sample. The live path scales a block by its input's level, so a block
that holds part of a burst is heard and a silent one is not.
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def const(name, value):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.array(value, dtype=np.float32), name + "_value"))


def main():
    model = onnx.load(sys.argv[1])
    graph = model.graph
    for node in graph.node:
        node.output[:] = ["decoded" if out == "audio" else out for out in node.output]
    nodes = [
        const("tone_zero", [0.0]),
        const("tone_one", [1.0]),
        const("tone_step", [2.0 * np.pi * 440.0 / 48000.0]),
        const("tone_level", [0.5]),
        helper.make_node("Constant", [], ["tone_axis"], value=numpy_helper.from_array(np.array(2, dtype=np.int64), "tone_axis_value")),
        helper.make_node("Mul", ["decoded", "tone_zero"], ["tone_nothing"]),
        helper.make_node("Add", ["tone_nothing", "tone_one"], ["tone_ones"]),
        helper.make_node("CumSum", ["tone_ones", "tone_axis"], ["tone_count"]),
        helper.make_node("Sub", ["tone_count", "tone_one"], ["tone_index"]),
        helper.make_node("Mul", ["tone_index", "tone_step"], ["tone_phase"]),
        helper.make_node("Sin", ["tone_phase"], ["tone_sine"]),
        helper.make_node("Mul", ["tone_sine", "tone_level"], ["tone_out"]),
        helper.make_node("Add", ["tone_out", "tone_nothing"], ["audio"]),
    ]
    graph.node.extend(nodes)
    onnx.checker.check_model(model)
    onnx.save(model, sys.argv[2])


if __name__ == "__main__":
    main()
