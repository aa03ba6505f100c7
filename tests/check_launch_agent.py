#!/usr/bin/env python3
"""Checks the launch agent example: a property list launchd can load, set up
so that the restarter becomes the node (--foreground) inside the
installation directory and launchd holds the node itself, starting it again
when it fails. Prints each fault; exit status 1 on any."""

import os
import plistlib
import sys

# launchd ignores a key it does not know, so a misspelt one would silently
# fall back to the default (no KeepAlive: a node that crashes stays down).
# AbandonProcessGroup is not among them: the node is the job's own process,
# so nothing is left in its group to abandon.
KNOWN_KEYS = {
    "Label", "ProgramArguments", "WorkingDirectory", "RunAtLoad", "KeepAlive",
    "ThrottleInterval", "StandardOutPath", "StandardErrorPath",
}
RESTARTER = "go-pilvaxRestart-mac"
# KeepAlive {SuccessfulExit: false}: a node asked to stop exits 0 and stays
# stopped; a crash, a death by a signal or a start that failed (status 1)
# is retried.
def keeps_failed_runs_alive(value):
    return (isinstance(value, dict) and list(value) == ["SuccessfulExit"]
            and value["SuccessfulExit"] is False)


def faults(agent):
    if not isinstance(agent, dict):
        yield "the top level is not a dictionary"
        return
    for key in sorted(set(agent) - KNOWN_KEYS):
        yield f"unexpected key {key!r}"
    label = agent.get("Label")
    if not isinstance(label, str) or not label:
        yield "Label is not a non-empty string"
    args = agent.get("ProgramArguments")
    # Without --foreground the restarter would start the node and end, and
    # launchd would start one more every ThrottleInterval.
    if not (isinstance(args, list) and len(args) == 2 and isinstance(args[0], str)
            and args[1] == "--foreground"):
        yield "ProgramArguments is not the restarter followed by --foreground"
        return
    program = args[0]
    if not program.startswith("/") or os.path.basename(program) != RESTARTER:
        yield f"ProgramArguments[0] is not an absolute path to {RESTARTER}"
    workdir = agent.get("WorkingDirectory")
    # The restarter reads ./startupParameter, so it must run inside dir,
    # the folder the installer put it in.
    if workdir != os.path.dirname(program) + "/":
        yield "WorkingDirectory is not the restarter's folder with a trailing /"
    # Each of these has a default that defeats the purpose; all must be set.
    if agent.get("RunAtLoad") is not True:
        yield "RunAtLoad is not true"
    if not keeps_failed_runs_alive(agent.get("KeepAlive")):
        yield "KeepAlive is not {SuccessfulExit: false}"
    throttle = agent.get("ThrottleInterval")
    if not (type(throttle) is int and throttle >= 10):
        yield "ThrottleInterval is not a whole number of seconds, at least 10"
    for key in ("StandardOutPath", "StandardErrorPath"):
        value = agent.get(key)
        if value is not None and not (isinstance(value, str) and value.startswith("/")):
            yield f"{key} is not an absolute path"


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"<?xml"):
        print(f"{path}: not an XML property list")
        return 1
    try:
        agent = plistlib.loads(data, fmt=plistlib.FMT_XML)
    except Exception as e:  # plistlib raises several types for bad input
        print(f"{path}: not a property list: {e}")
        return 1
    found = list(faults(agent))
    for fault in found:
        print(f"{path}: {fault}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
