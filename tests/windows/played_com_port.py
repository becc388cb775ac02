#!/usr/bin/env python3
"""A controller on a COM port, for a Windows program run under wine.

Makes a pseudo-terminal and links it into the wine prefix as
$WINEPREFIX/dosdevices/comN (it then opens as \\\\.\\COMN), runs PROGRAM
through scripts/wine-run.sh, and plays a start-up log to the port once the
program has opened it, as a chip prints after its reset. The link goes at the
end, however the run ends. The prefix is the one wine-run.sh uses: WINEPREFIX
when set, else the wine folder of the CMake build that holds PROGRAM.

Usage: played_com_port.py [OPTION...] -- PROGRAM [ARGUMENT...]
  Every "{port}" in an ARGUMENT becomes the port's name (COM<N>); the program
  also finds it in DORVANE_TEST_PORT, and the log's Windows path (Z:\\...)
  in DORVANE_PLAYED_LOG.
  --log FILE      the log played (none: the port stays quiet)
  --after MS      played this long after the port is opened (150)
  --piece N       written N bytes at a time, 1 ms apart, as a USB bridge hands
                  a 115200-baud log over (0, the default: all at once)
  --every-open    played at each open of the port, not only at the first
  --hang-up MS    the port goes away this long after its first open, as a
                  native USB chip re-enumerating, and comes back at once as a
                  new pseudo-terminal under the same name; with --move under
                  another name (COM<M>, in DORVANE_MOVED_PORT) and the first
                  one left linking nowhere
  --move          see --hang-up
  --no-port       the name links nowhere: an absent port
  --timeout S     the program is ended after this long (60); status 124
Ends with PROGRAM's exit status, 124 when it was ended at the deadline, 2 when
the harness itself could not run it.

When the port hangs up, wineserver may print its list of objects on standard
error; that is wine's, and harmless.

The console and line programs run end to end the same way, e.g.
  played_com_port.py --log boot.log --after 300 -- build-windows/bin/dorvane-flash.exe --port {port} ...
"""

import argparse
import os
import pty
import select
import signal
import subprocess
import sys
import threading
import time

FIRST_PORT = 20  # above the ports wine links to the machine's own serial devices
LAST_PORT = 250
POLL_S = 0.01
# What an absent port links to: a path that is never there, naming the
# harness that made the link.
ABSENT = "/nonexistent/dorvane-absent-port-"


def fail(message):
    print(f"played_com_port.py: {message}", file=sys.stderr)
    sys.exit(2)


def wine_prefix(program):
    if os.environ.get("WINEPREFIX"):
        return os.environ["WINEPREFIX"]
    folder = os.path.dirname(os.path.abspath(program))
    while folder != "/" and not os.path.isfile(os.path.join(folder, "CMakeCache.txt")):
        folder = os.path.dirname(folder)
    if not os.path.isfile(os.path.join(folder, "CMakeCache.txt")):
        fail(f"{program} is in no CMake build folder; set WINEPREFIX")
    return os.path.join(folder, "wine")


def absent_target():
    return f"{ABSENT}{os.getpid()}"


def stale(link):
    """A link whose harness has gone: its pseudo-terminal is gone, or the
    harness that made it an absent port no longer runs."""
    target = os.readlink(link)
    if target.startswith(ABSENT):
        try:
            os.kill(int(target[len(ABSENT):]), 0)
        except ProcessLookupError:
            return True
        except (ValueError, PermissionError):
            return False
        return False
    return not os.path.exists(link)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Port:
    """A pseudo-terminal whose open side Windows sees as COM<number>."""

    def __init__(self):
        self.master, slave = pty.openpty()
        self.slave_name = os.ttyname(slave)
        # Closed here: the master then sees a hang-up until the program opens it.
        os.close(slave)

    def opened(self):
        poller = select.poll()
        poller.register(self.master, select.POLLHUP)
        return not any(events & select.POLLHUP for _, events in poller.poll(0))

    def close(self):
        if self.master >= 0:
            os.close(self.master)
        self.master = -1


class Links:
    """comN links in dosdevices, each removed at the end."""

    def __init__(self, prefix):
        self.folder = os.path.join(prefix, "dosdevices")
        self.made = {}

    def claim(self, target):
        # Tests run in parallel: the first number nobody links to is taken
        # atomically; a link to a pseudo-terminal gone with its harness is stale.
        for number in range(FIRST_PORT, LAST_PORT + 1):
            link = os.path.join(self.folder, f"com{number}")
            if os.path.islink(link) and stale(link):
                try:
                    os.unlink(link)
                except FileNotFoundError:
                    pass
            try:
                os.symlink(target, link)
            except FileExistsError:
                continue
            self.made[number] = link
            return number
        fail("no free COM number in the wine prefix")

    def point(self, number, target):
        link = self.made[number]
        staged = f"{link}.new{os.getpid()}"
        os.symlink(target, staged)
        os.replace(staged, link)

    def remove(self):
        for link in self.made.values():
            try:
                os.unlink(link)
            except FileNotFoundError:
                pass


def play(port, log, piece, stop):
    step = piece or len(log) or 1
    for at in range(0, len(log), step):
        if stop.is_set() or port.master < 0:
            return
        try:
            os.write(port.master, log[at:at + step])
        except OSError:
            return
        if piece:
            time.sleep(0.001)


def drain(port):
    # What the program writes is taken away, so that it never blocks.
    try:
        while select.select([port.master], [], [], 0)[0]:
            if not os.read(port.master, 4096):
                return
    except OSError:
        pass


def main():
    # Ended from outside (ctest's own timeout, a Ctrl-C): the links and the
    # program go all the same.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda received, _: sys.exit(128 + received))
    parser = argparse.ArgumentParser(add_help=True, usage=__doc__)
    parser.add_argument("--log")
    parser.add_argument("--after", type=int, default=150)
    parser.add_argument("--piece", type=int, default=0)
    parser.add_argument("--every-open", action="store_true")
    parser.add_argument("--hang-up", type=int)
    parser.add_argument("--move", action="store_true")
    parser.add_argument("--no-port", action="store_true")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no PROGRAM")
    log = b""
    if options.log:
        with open(options.log, "rb") as file:
            log = file.read()

    here = os.path.dirname(os.path.abspath(__file__))
    wine_run = os.path.join(here, "..", "..", "scripts", "wine-run.sh")
    prefix = wine_prefix(command[0])
    env = dict(os.environ, WINEPREFIX=prefix)
    deadline = time.monotonic() + options.timeout
    if not os.path.isfile(os.path.join(prefix, "system.reg")):
        # The prefix is made on first use; its dosdevices folder with it.
        try:
            subprocess.run([wine_run, "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=options.timeout, check=False)
        except subprocess.TimeoutExpired:
            fail(f"the wine prefix {prefix} was not made within {options.timeout} s")
        if not os.path.isdir(os.path.join(prefix, "dosdevices")):
            fail(f"the wine prefix {prefix} has no dosdevices folder")

    links = Links(prefix)
    ports = []
    stop = threading.Event()
    players = []
    child = None
    try:
        port = None if options.no_port else Port()
        if port:
            ports.append(port)
        # An absent port links to a path that does not exist.
        number = links.claim(port.slave_name if port else absent_target())
        name = f"COM{number}"
        moved_number = None
        if options.move:
            moved_number = links.claim(absent_target())
            env["DORVANE_MOVED_PORT"] = f"COM{moved_number}"
        env["DORVANE_TEST_PORT"] = name
        if options.log:
            env["DORVANE_PLAYED_LOG"] = windows_path(options.log)
        arguments = [argument.replace("{port}", name) for argument in command]
        child = subprocess.Popen([wine_run] + arguments, env=env, start_new_session=True)

        was_open = False
        opens = 0
        hang_up_at = None
        hung_up = False
        while child.poll() is None and time.monotonic() < deadline:
            if port:
                drain(port)
                now_open = port.opened()
                if now_open and not was_open:
                    opens += 1
                    if log and (opens == 1 or options.every_open):
                        timer = threading.Timer(options.after / 1000, play, (port, log, options.piece, stop))
                        timer.start()
                        players.append(timer)
                    if opens == 1 and options.hang_up is not None and not hung_up:
                        hang_up_at = time.monotonic() + options.hang_up / 1000
                was_open = now_open
                if hang_up_at is not None and time.monotonic() >= hang_up_at:
                    hang_up_at = None
                    hung_up = True
                    for player in players:
                        player.cancel()
                        player.join()
                    players.clear()
                    port.close()
                    port = Port()
                    ports.append(port)
                    if moved_number is not None:
                        links.point(moved_number, port.slave_name)
                        links.point(number, absent_target())
                    else:
                        links.point(number, port.slave_name)
                    was_open = False
                    opens = 0  # the chip prints its log again on the port it comes back on
            time.sleep(POLL_S)
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait(timeout=10)
            print(f"played_com_port.py: {command[0]} still ran after {options.timeout} s; ended", file=sys.stderr)
            return 124
        return child.returncode
    finally:
        stop.set()
        for player in players:
            player.cancel()
            player.join(timeout=5)
        if child is not None and child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait(timeout=10)
        links.remove()
        for port in ports:
            port.close()


if __name__ == "__main__":
    sys.exit(main())
