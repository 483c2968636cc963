#!/usr/bin/env python3
"""When scripts/run-gtest-suite runs failed cases again beside its stall witness, and when not.

    run_suite_reruns_test.py RUN_GTEST_SUITE

A stand-in suite (a script that writes GoogleTest's JSON result and fails its first N runs) runs
beside a stand-in witness (a script that writes the lines given, then waits to be stopped): a failure
is run again only while the witness, with its real-time priority, saw the machine stall during every
failed case, and the last run decides.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

RUNNER = None

SUITE = textwrap.dedent("""\
    #!/usr/bin/env python3
    import json, os, sys, time
    state, fail_runs, end = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    runs = int(open(state).read()) if os.path.exists(state) else 0
    open(state, "w").write(str(runs + 1))
    with open(state + ".filters", "a") as f:
        f.write([a for a in sys.argv if a.startswith("--gtest_filter=")][0] + "\\n")
    if end == "crash" and runs < fail_runs:
        sys.exit(3)
    output = [a for a in sys.argv if a.startswith("--gtest_output=json:")][0].split(":", 1)[1]
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    failing = runs < fail_runs
    cases = [{"name": "Judged", "status": "RUN", "result": "COMPLETED", "timestamp": stamp, "time": "0.2s"}]
    if failing:
        cases[0]["failures"] = [{"failure": "the tone came back with a hole"}]
    if end == "another" and failing:
        # A second failed case an hour on, whose time the witness saw no stall in.
        later = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
        cases.append({"name": "Other", "status": "RUN", "result": "COMPLETED", "timestamp": later, "time": "0.2s",
                      "failures": [{"failure": "a late sound"}]})
    json.dump({"testsuites": [{"name": "Suite", "testsuite": cases}]}, open(output, "w"))
    sys.exit(1 if failing else 0)
""")

WITNESS = textwrap.dedent("""\
    #!/usr/bin/env python3
    import signal, sys, time
    kind = open(sys.argv[0] + ".kind").read().strip()
    with open(sys.argv[1], "w") as f:
        if kind == "unprivileged":
            f.write("no real-time priority\\n")
        elif kind == "stalls":
            f.write(f"{time.time():.3f} 3 18.66\\n")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        time.sleep(0.05)
""")


class RerunTest(unittest.TestCase):
    def run_suite(self, folder, witness_kind, fail_runs, end="fails"):
        suite = os.path.join(folder, "suite")
        witness = os.path.join(folder, "witness")
        for path, text in ((suite, SUITE), (witness, WITNESS)):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        with open(witness + ".kind", "w") as f:
            f.write(witness_kind)
        state = os.path.join(folder, "runs")
        # The witness writes its line as it starts; a stall stands in the first run's second.
        command = [sys.executable, RUNNER, "--stall-witness", witness, os.path.join(folder, "results", "Suite.json"),
                   suite, state, str(fail_runs), end, "--gtest_filter=Suite.*"]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
        with open(state) as f:
            runs = int(f.read())
        with open(state + ".filters") as f:
            filters = f.read().split()
        return done.returncode, runs, filters, done.stdout

    def test_reruns_follow_the_witness(self):
        cases = [
            # name, witness, failing runs, how it ends, exit status, runs, said
            ("a failure during a stall passes when run again", "stalls", 1, "fails", 0, 2, "running it again (1 of 2)"),
            ("a failure at every run fails after two runs again", "stalls", 5, "fails", 1, 3, "running it again (2 of 2)"),
            ("a failure with no stall is not run again", "quiet", 1, "fails", 1, 1, "kept every real-time deadline"),
            ("a witness without real-time priority excuses nothing", "unprivileged", 1, "fails", 1, 1, "no real-time priority"),
            ("a program that ended badly is not run again", "stalls", 1, "crash", 3, 1, ""),
            ("one failed case without a stall keeps them all from running again", "stalls", 1, "another", 1, 1,
             "Suite.Other failed while the machine kept every real-time deadline"),
        ]
        for name, witness, fail_runs, end, status, runs, said in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                got_status, got_runs, filters, out = self.run_suite(folder, witness, fail_runs, end)
                self.assertEqual(got_status, status, out)
                self.assertEqual(got_runs, runs, out)
                self.assertIn(said, out)
                # A run again narrows the suite to the cases that failed.
                self.assertEqual(filters, ["--gtest_filter=Suite.*"] + ["--gtest_filter=Suite.Judged"] * (runs - 1))

    def test_without_a_witness_built_the_suite_runs_once(self):
        with tempfile.TemporaryDirectory() as folder:
            suite = os.path.join(folder, "suite")
            with open(suite, "w") as f:
                f.write(SUITE)
            os.chmod(suite, 0o755)
            state = os.path.join(folder, "runs")
            done = subprocess.run([sys.executable, RUNNER, "--stall-witness", os.path.join(folder, "not-built"),
                                   os.path.join(folder, "Suite.json"), suite, state, "1", "fails"],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 1, done.stdout)
            with open(state) as f:
                self.assertEqual(f.read(), "1")


if __name__ == "__main__":
    RUNNER = sys.argv.pop(1)
    unittest.main()
