#!/usr/bin/python3
"""The real kivo-daze as the kivorvc handler of a fresh desktop session on a private display.

The desktop entry, installed into the session's data folder with its Exec pointing at the program
under test, is made the default handler of x-scheme-handler/kivorvc. A link on the first launch's
command line and a link opened through `gio open` (a second launch handing its link over) are
refused while no browser sign-in is open: the log names the rejection and neither token is written
anywhere in the session's folders. A community link opened the same way is accepted.

    deep_link_end_to_end.py <kivo-daze> <desktop entry>     (run by CTest)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return False


def main():
    program, entry = sys.argv[1:3]
    home = tempfile.mkdtemp(prefix="kivo-deep-link-e2e-")
    processes = []
    try:
        runtime = os.path.join(home, "run")
        os.mkdir(runtime, 0o700)
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                pass_fds=(write,))
        processes.append(xvfb)
        os.close(write)
        display = b""
        while not display.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            display += chunk
        os.close(read)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, DISPLAY=":" + display.decode().strip(),
                   WEBKIT_DISABLE_DMABUF_RENDERER="1")
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS",
                     "KIVO_LAUNCH_TRIGGER"):
            env.pop(name, None)
        env["XDG_DATA_DIRS"] = os.path.join(home, ".local", "share") + ":/usr/share"

        applications = os.path.join(home, ".local", "share", "applications")
        os.makedirs(applications)
        with open(entry) as source, open(os.path.join(applications, "daze.marlquist.app.desktop"), "w") as out:
            for line in source:
                out.write(f"Exec={program} %u\n" if line.startswith("Exec=") else line)
        config = os.path.join(home, ".config")
        os.makedirs(config)
        with open(os.path.join(config, "mimeapps.list"), "w") as out:
            out.write("[Default Applications]\nx-scheme-handler/kivorvc=daze.marlquist.app.desktop\n")
        handler = subprocess.run(["gio", "mime", "x-scheme-handler/kivorvc"], env=env, capture_output=True, text=True)
        assert "daze.marlquist.app.desktop" in handler.stdout, handler.stdout + handler.stderr

        log_path = os.path.join(home, ".local", "state", "daze.marlquist.app", "logs", "kivorvc.log")

        def log():
            try:
                with open(log_path, encoding="utf-8", errors="replace") as text:
                    return text.read()
            except FileNotFoundError:
                return ""

        rejection = "Rejected Kivo deep-link action rejection=unsolicited_auth_link"
        first = subprocess.Popen([program, "kivorvc://auth?token=launch-token-e2e"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(first)
        assert wait_for(lambda: log().count(rejection) == 1, 60), "the launch link was not refused:\n" + log()

        opened = subprocess.run(["gio", "open", "kivorvc://auth?token=opened-token-e2e"], env=env,
                                capture_output=True, text=True, timeout=60)
        assert opened.returncode == 0, opened.stderr
        assert wait_for(lambda: log().count(rejection) == 2, 60), "the opened link was not refused:\n" + log()

        community = subprocess.run(["gio", "open", "kivorvc://community/effects/bright-voice?revision=3"], env=env,
                                   capture_output=True, text=True, timeout=60)
        assert community.returncode == 0, community.stderr
        assert wait_for(lambda: "Accepted Kivo deep-link action action=community" in log(), 60), log()
        assert first.poll() is None, "the first instance ended"

        for folder, _, files in os.walk(home):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as data:
                    content = data.read()
                for token in (b"launch-token-e2e", b"opened-token-e2e"):
                    assert token not in content, f"{token!r} written to {path}"
        print("deep links: ok")
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
