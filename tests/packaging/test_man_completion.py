#!/usr/bin/env python3
"""The generated man pages and the bash completion against the tools' --help.

Every option and subcommand that a tool's --help lists, at every level of subcommands, must be
in its man page (so the pages cannot drift from the tools), and the completion script must load
in a plain bash and complete subcommands and options from the tools themselves.

Usage: test_man_completion.py --man-dir DIR --completion FILE NAME=PATH...
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def help_text(path, words):
    return subprocess.run([path, *words, "--help"], capture_output=True, text=True,
                          check=True, timeout=30).stdout


def subcommands(text):
    m = re.search(r"^Subcommands:\n((?:  .*\n?)+)", text, re.M)
    return [line.split()[0] for line in m.group(1).splitlines()] if m else []


def options(text):
    found = set()
    for line in text.splitlines():
        m = re.match(r"  (-\S+)", line)
        if m:
            found.update(re.findall(r"--?[A-Za-z0-9][A-Za-z0-9_-]*", m.group(1)))
    return found


def help_tree(path, words=()):
    """(words, --help text) of the tool and of each subcommand, depth first."""
    text = help_text(path, list(words))
    yield list(words), text
    for sub in subcommands(text):
        yield from help_tree(path, [*words, sub])


def man_text(page):
    """The page's text with roff's font changes and escaped dashes undone."""
    with open(page) as f:
        roff = f.read()
    return re.sub(r"\\f[BIRP]", "", roff).replace("\\-", "-").replace("\\(aq", "'")


def complete(completion, tools_dir, words):
    """COMPREPLY of the completion function for the words typed (the last one being completed),
    in a bash without any start-up file."""
    script = ('source "$1" || exit 3\n'
              'complete -p lumoctl lumo-agent >/dev/null || exit 4\n'
              'shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))\n'
              '_lumo_complete\n'
              'printf "%s\\n" "${COMPREPLY[@]}"\n')
    env = dict(os.environ, PATH=tools_dir + os.pathsep + os.environ.get("PATH", ""))
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", completion,
                        *words], capture_output=True, text=True, env=env, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"completion script failed ({r.returncode}): {r.stderr}")
    return set(r.stdout.split())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--man-dir", required=True)
    ap.add_argument("--completion", required=True)
    ap.add_argument("tools", nargs="+", metavar="NAME=PATH")
    args = ap.parse_args()
    tools = dict(t.split("=", 1) for t in args.tools)
    failures = []

    for name, path in tools.items():
        page = man_text(os.path.join(args.man_dir, name + ".8"))
        levels = 0
        for words, text in help_tree(path):
            levels += 1
            where = " ".join([name, *words])
            if words and f"{where}:" not in page:
                failures.append(f"{name}.8: no section for '{where}'")
            for opt in sorted(options(text)):
                if not re.search(r"(?<![A-Za-z0-9_-])" + re.escape(opt) + r"(?![A-Za-z0-9_-])",
                                 page):
                    failures.append(f"{name}.8: '{where}' option {opt} missing")
        print(f"{name}.8: {levels} help texts checked")

    # The completion runs the tools by name, as a user types them.
    with tempfile.TemporaryDirectory() as bin_dir:
        for name, path in tools.items():
            os.symlink(os.path.abspath(path), os.path.join(bin_dir, name))
        cases = [
            (["lumoctl", "st"], {"status", "stats", "stats-interval"}),
            (["lumoctl", "rx", ""], {"set", "del"}),
            (["lumoctl", "--timeout", "100", "tx", "s"], {"set"}),
            (["lumoctl", "rx", "set", "--dis"], {"--disc", "--disc-timestamp"}),
            (["lumoctl", "--net"], {"--netns", "--netns-dir"}),
            (["lumo-agent", "st"], {"status"}),
            (["lumo-agent", "status", "--j"], {"--json"}),
        ]
        for words, expected in cases:
            got = complete(args.completion, bin_dir, words)
            if got != expected:
                failures.append(f"completion of {words}: {sorted(got)}, expected "
                                f"{sorted(expected)}")
        print(f"completion: {len(cases)} cases checked")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
