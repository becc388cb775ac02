#!/usr/bin/env python3
"""Ctrl-C during a write, for the console program under wine.

wine hands a SIGINT sent to a Windows program's process to its console
control handler as Ctrl-C, as a typed Ctrl-C reaches it on Windows; a
Windows test program cannot send one itself (GenerateConsoleCtrlEvent fails
under wine). So this side starts the console program (its fake-ports twin,
with the fake esptool.exe sleeping through its first write), sends SIGINT
once that write has begun, and checks that the program ends with the
interruption's words and Windows' Ctrl-C status, no further command
started, and no esptool left behind: the fake would sleep 30 s, so an end
within the deadline means the program ended it.

Usage: console_interruption_test.py WINE_RUN CONSOLE_EXE FAKE_ESPTOOL_DIR WORK_DIR
"""

import os
import signal
import subprocess
import sys
import threading
import time

DEADLINE_S = 60          # the first start of wine in a fresh prefix is slow
AFTER_SIGNAL_S = 20      # well below the fake's 30 s sleep
CTRL_C_STATUS = 0xC000013A & 0xFF  # what wine leaves of Windows' status

BANNER = "======================================\n   Dorvane X USB Flash Tool\n======================================\n\n"
INTERRUPTED = "\n❌ Interrupted: the device may be partly written. Flash it again before use.\n\n"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def esp_image():
    """The smallest image the console accepts: one segment, its checksum, its digest."""
    import hashlib
    data = bytes(range(256)) * 16
    header = bytes([0xE9, 1, 0x02, 0x20]) + (0x400D1234).to_bytes(4, "little") + bytes([0xEE, 0, 0, 0])
    header += (0).to_bytes(2, "little") + b"\0" + (0).to_bytes(2, "little") + (0xFFFF).to_bytes(2, "little")
    header += b"\0" * 4 + b"\x01"
    image = header + (0x3F400020).to_bytes(4, "little") + len(data).to_bytes(4, "little") + data
    checksum = 0xEF
    for byte in data:
        checksum ^= byte
    image += b"\0" * (15 - len(image) % 16) + bytes([checksum])
    return image + hashlib.sha256(image).digest()


def esptools_of(work):
    """Processes whose command line names the work folder and esptool.exe."""
    found = []
    marker = windows_path(work).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read()
        except OSError:
            continue
        if b"esptool.exe" in line and marker in line:
            found.append(int(pid))
    return found


def main():
    wine_run, console, fake_dir, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "fw.bin"), "wb") as f:
        f.write(esp_image())
    with open(os.path.join(work, "rules"), "w") as f:
        f.write("write_flash * * 0x10000 sleep\n")
    log = os.path.join(work, "calls.log")
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ, DORVANE_TEST_PORTS="COM7|CP2102", FAKE_ESPTOOL_RULES=windows_path(os.path.join(work, "rules")),
               FAKE_ESPTOOL_LOG=windows_path(log), WINEPATH=windows_path(fake_dir), TERM="", NO_COLOR="")
    program = subprocess.Popen([wine_run, console, "fw.bin"], cwd=work, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = bytearray(), bytearray()
    writing = threading.Event()

    def read(stream, into, watch_for=None):
        for chunk in iter(lambda: stream.read1(4096), b""):
            into.extend(chunk)
            if watch_for and watch_for in into:
                writing.set()

    readers = [threading.Thread(target=read, args=(program.stdout, out, b"fake-esptool write_flash stdout\n")),
               threading.Thread(target=read, args=(program.stderr, err))]
    for reader in readers:
        reader.start()
    failures = []
    try:
        if not writing.wait(DEADLINE_S):
            failures.append(f"the write did not begin within {DEADLINE_S} s")
        else:
            time.sleep(0.5)  # the fake is asleep in its write
            os.kill(program.pid, signal.SIGINT)
        status = program.wait(AFTER_SIGNAL_S)
    except subprocess.TimeoutExpired:
        failures.append(f"the program did not end within {AFTER_SIGNAL_S} s of the interruption")
        program.kill()
        status = program.wait(10)
    for reader in readers:
        reader.join(10)
    workspace = windows_path(work)
    expected_out = (BANNER + "🔎 Detected ports:\n  - COM7  (CP2102)\n\n🧪 Probing COM7 ...\n✅ Found ESP device on COM7\n\n"
                    "📦 Target: Dorvane X  Version: \n📄 Firmware: " + workspace + "\\fw.bin\n"
                    "🧠 Mode: DorvaneX OTA (otadata=0xE000, app0=0x10000, app1=0x150000) erase_full=False\n\n"
                    "🧹 Erasing otadata @ 0xE000 size 0x2000 (baud 921600) ...\nfake-esptool erase_region stdout\n"
                    "⚡ Flashing @ 0x10000 (baud 921600) ...\nfake-esptool write_flash stdout\n")
    expected_err = "fake-esptool erase_region stderr\nfake-esptool write_flash stderr\n" + INTERRUPTED
    expected_calls = ("--chip auto --port COM7 --baud 115200 flash-id\n"
                      "--port COM7 --baud 921600 erase_region 0xE000 0x2000\n"
                      "--port COM7 --baud 921600 write_flash -z 0x10000 " + workspace + "\\fw.bin\n")
    if status != CTRL_C_STATUS:
        failures.append(f"status {status}, not {CTRL_C_STATUS} (0xC000013A, Ctrl-C)")
    if out.decode(errors="replace") != expected_out:
        failures.append("standard output:\n" + out.decode(errors="replace") + "\nexpected:\n" + expected_out)
    if err.decode(errors="replace") != expected_err:
        failures.append("standard error:\n" + err.decode(errors="replace") + "\nexpected:\n" + expected_err)
    try:
        with open(log, encoding="utf-8") as f:
            calls = f.read()
    except OSError:
        calls = ""
    if calls != expected_calls:
        failures.append("esptool calls:\n" + calls + "\nexpected:\n" + expected_calls)
    left = esptools_of(work)
    if left:
        failures.append(f"esptool left running: {left}")
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
