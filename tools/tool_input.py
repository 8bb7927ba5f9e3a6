"""What the configuration tools share: bad input ends in one message with its file and line and a
non-zero status (never a traceback), and an output file is written whole or not at all."""
import argparse
import json
import os
import sys


class InputError(Exception):
    """Input a tool cannot take; line is None where no line can be named."""

    def __init__(self, path, line, text):
        super().__init__(text)
        self.path, self.line, self.text = path, line, text

    def __str__(self):
        return "%s:%d: %s" % (self.path, self.line, self.text) if self.line else \
            "%s: %s" % (self.path, self.text)


def line_of(text, needle, default=None):
    """The line of the first occurrence of needle (a value quoted from the input) in text."""
    if needle is None:
        return default
    i = text.find(str(needle))
    return text.count("\n", 0, i) + 1 if i >= 0 else default


def load_json(path):
    """The document and its text; bad JSON is an InputError at the line where it breaks."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        return json.loads(text), text
    except json.JSONDecodeError as e:
        raise InputError(path, e.lineno, e.msg) from None


def write_whole(path, data):
    """Writes data (bytes or text) to path through a temporary file beside it."""
    tmp = path + ".tmp"
    try:
        with open(tmp, "wb" if isinstance(data, (bytes, bytearray)) else "w") as f:
            f.write(data)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


class Parser(argparse.ArgumentParser):
    """An argument parser whose refusal is one line ("PROG: what is wrong") and status 2."""

    def error(self, message):
        self.exit(2, "%s: %s (--help shows the usage)\n" % (self.prog, message))


def help_asked(argv, doc):
    """True, after the usage text on standard output, when the only argument asks for it."""
    if argv[1:] in (["--help"], ["-h"]):
        sys.stdout.write(doc if doc.endswith("\n") else doc + "\n")
        return True
    return False


def run(prog, main, *args):
    """Calls main(*args) and turns what bad input raises into a message and exit status 1."""
    try:
        return main(*args)
    except InputError as e:
        sys.stderr.write("%s: %s\n" % (prog, e))
    except OSError as e:
        sys.stderr.write("%s: %s: %s\n" % (prog, e.filename or "", e.strerror or e))
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % prog)
    return 1
