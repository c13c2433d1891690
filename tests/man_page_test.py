#!/usr/bin/env python3
"""The manual page of talvenmar-archive renders without a warning, and names
every command and option the program's help lists, every setting of
README.md's settings table and every exit status README.md gives.

Usage: man_page_test.py PROGRAM MAN_PAGE README"""
import os
import re
import subprocess
import sys


def main() -> int:
    program, page, readme = sys.argv[1:4]
    problems = []
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    # As lintian renders it: groff's warnings go to standard error.
    rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                              capture_output=True, text=True, env=env)
    if rendered.returncode != 0 or rendered.stderr:
        problems.append(f"man -l {page}: status {rendered.returncode}\n{rendered.stderr}")
    text = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                          env=dict(env, MAN_KEEP_FORMATTING="", MANPAGER="cat")).stdout
    # Joined words, without the hyphens and line breaks of the layout.
    flat = " ".join(text.replace("\u2010", "-").split())

    def help_of(*args):
        return subprocess.run([program, *args], capture_output=True, text=True).stdout

    commands = re.findall(r"^  ([a-z][a-z-]*) ", help_of("--help").split("Commands:")[1], re.M)
    if len(commands) < 5:
        problems.append(f"the program's help lists only {commands}")
    for command in commands:
        if not re.search(rf"(^|\n) {{7}}{re.escape(command)}( |\n)", text):
            problems.append(f"command {command} has no entry")
        for option in re.findall(r"(-\w), (--[\w-]+)", help_of("help", command)):
            for spelling in option:
                if spelling not in flat:
                    problems.append(f"option {spelling} of {command} is not named")

    readme_text = open(readme, encoding="utf-8").read()
    settings = readme_text.split("## Settings", 1)[1].split("\n## ", 1)[0]
    for row in re.findall(r"^\| (.*?) \|", settings, re.M):
        for variable in re.findall(r"`([A-Z][A-Z0-9_]+)`", row):
            if not re.search(rf"(^|\n) {{7}}{variable}\b", text) and f"{variable}," not in flat:
                problems.append(f"setting {variable} has no entry")
    # The section from its heading to the next one.
    exit_section = re.split(r"\n[A-Z][A-Z ]+\n", text.split("\nEXIT STATUS\n", 1)[-1], 1)[0]
    for status in ["0", "1", "2", "101", "128 + N"]:
        if not re.search(rf"(^|\n) {{7}}{re.escape(status)}\s", exit_section):
            problems.append(f"exit status {status} has no entry")

    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
