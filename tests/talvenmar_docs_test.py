#!/usr/bin/env python3
"""The manual page talvenmar(1) renders without a warning and names every
command and option of the program's help and every exit status; the bash
completion script loads, completes commands, options and their values, and
lists exactly the commands and options of the program's help, which the
command table makes.

Usage: talvenmar_docs_test.py PROGRAM MAN_PAGE COMPLETION_SCRIPT"""
import os
import re
import subprocess
import sys
import tempfile


def help_of(program, *args):
    return subprocess.run([program, *args], capture_output=True, text=True, check=True).stdout


def commands_of(program, *group):
    """The commands of the program's help, or of a group's (`qr`)."""
    screen = help_of(program, "help", *group) if group else help_of(program, "--help")
    if "Commands:\n" not in screen:
        return []
    listing = screen.split("Commands:\n")[1].split("\n\n")[0]
    return re.findall(r"^  ([a-z][a-z-]*) ", listing, re.M)


def command_paths(program):
    """Every command and every command of a group, as lists of words."""
    paths = []
    for command in commands_of(program):
        paths.append([command])
        if command != "help":
            paths.extend([command, sub] for sub in commands_of(program, command))
    return paths


def options_of(program, *command):
    """Long options of a level's help, each with whether it takes a value."""
    screen = help_of(program, "help", *command) if command else help_of(program, "--help")
    if "Options:\n" not in screen:
        return {}
    section = screen.split("Options:\n")[1].split("\n\n")[0]
    return {m.group(1): bool(m.group(2))
            for m in re.finditer(r"^  (?:-\w, |    )(--[\w-]+)( [A-Z_]+)?", section, re.M)}


def check_man_page(program, page, problems):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    rendered = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                              capture_output=True, text=True, env=env)
    if rendered.returncode != 0 or rendered.stderr:
        problems.append(f"man -l {page}: status {rendered.returncode}\n{rendered.stderr}")
    text = subprocess.run(["man", "-l", page], capture_output=True, text=True,
                          env=dict(env, MAN_KEEP_FORMATTING="", MANPAGER="cat")).stdout
    flat = " ".join(text.replace("\u2010", "-").split())
    commands_section = text.split("\nCOMMANDS\n", 1)[-1].split("\nEXIT STATUS\n", 1)[0]
    for path in command_paths(program):
        command = " ".join(path)
        if not re.search(rf"(^|\n) {{7}}{re.escape(command)}( |\n)", commands_section):
            problems.append(f"command {command} has no entry in the manual page")
        for option in options_of(program, *path):
            if option not in flat:
                problems.append(f"option {option} of {command} is not in the manual page")
    for option in options_of(program):
        if option not in flat:
            problems.append(f"option {option} of the program is not in the manual page")
    exit_section = re.split(r"\n[A-Z][A-Z ]+\n", text.split("\nEXIT STATUS\n", 1)[-1], 1)[0]
    for status in ["0", "1", "2"]:
        if not re.search(rf"(^|\n) {{7}}{status}\s", exit_section):
            problems.append(f"exit status {status} has no entry in the manual page")


def bash(script, code, cwd):
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", f"source {script}\n{code}"],
                         capture_output=True, text=True, cwd=cwd)
    if run.returncode != 0 or run.stderr:
        raise RuntimeError(f"bash: status {run.returncode}: {run.stderr}")
    return run.stdout


def completions(script, words, cwd):
    """What the completion offers for the command line `words`, the last one
    being completed."""
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    out = bash(script, f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; _talvenmar; "
                       'printf "%s\\n" "${COMPREPLY[@]}"', cwd)
    return sorted(line for line in out.split("\n") if line)


def check_completion(program, script, problems):
    def listed(name):
        return bash(script, f'printf "%s" "${name}"', ".").split()

    if "-F _talvenmar talvenmar" not in bash(
            script, "complete -p talvenmar", "."):
        problems.append("the script registers no completion for talvenmar")
    commands = commands_of(program)
    if listed("_talvenmar_commands") != commands:
        problems.append(f"the script's commands {listed('_talvenmar_commands')} are not {commands}")
    program_options = options_of(program)
    if sorted(listed("_talvenmar_program_options")) != sorted(program_options):
        problems.append(f"the program's options are not {sorted(program_options)}")
    globals_ = listed("_talvenmar_global_options")
    kinds = set(listed("_talvenmar_file_options") + listed("_talvenmar_directory_options") +
                listed("_talvenmar_text_options"))
    for path in command_paths(program):
        command = " ".join(path)
        if len(path) == 1 and commands_of(program, *path) and path != ["help"]:
            group = listed(f"_talvenmar_commands_{path[0]}")
            if group != commands_of(program, *path):
                problems.append(f"the script's commands of {command} {group} are not "
                                f"{commands_of(program, *path)}")
        options = options_of(program, *path)
        name = "_".join(path).replace("-", "_")
        script_options = listed(f"_talvenmar_options_{name}") + globals_
        if command != "help" and sorted(script_options) != sorted(options):
            problems.append(f"{command}: the script's options {sorted(script_options)} "
                            f"are not {sorted(options)}")
        for option, takes_value in {**options, **program_options}.items():
            if takes_value and option not in kinds:
                problems.append(f"the script does not say what the value of {option} is")

    with tempfile.TemporaryDirectory() as cwd:
        open(os.path.join(cwd, "proof.tlog-proof"), "w").close()
        os.mkdir(os.path.join(cwd, "keys"))
        cases = [
            (["talvenmar", ""], sorted(commands)),
            (["talvenmar", "ch"], ["check", "checkpoint"]),
            (["talvenmar", "prove", "1", "-o", "pr"], ["proof.tlog-proof"]),
            (["talvenmar", "f"], ["find"]),
            (["talvenmar", "--archive", "keys", "k"], ["key"]),
            (["talvenmar", "--archive", ""], ["keys"]),
            (["talvenmar", "help", ""], sorted(commands)),
            (["talvenmar", "check", "--key-"], ["--key-file"]),
            (["talvenmar", "check", "--key-file", ""], ["keys", "proof.tlog-proof"]),
            (["talvenmar", "check", "--document", "=", "pr"], ["proof.tlog-proof"]),
            (["talvenmar", "check", "--key", ""], []),
            (["talvenmar", "check", "--key", "k", "p"], ["proof.tlog-proof"]),
            (["talvenmar", "key", "--"], ["--archive", "--help", "--json"]),
            (["talvenmar", "add", "--json", "pr"], ["proof.tlog-proof"]),
            (["talvenmar", "find", "--sha"], ["--sha256"]),
            (["talvenmar", "find", "--sha256", ""], []),
            (["talvenmar", "key", ""], []),
            (["talvenmar", "publish", ""], ["keys"]),
            (["talvenmar", "publish", "--"], ["--archive", "--help", "--json"]),
            (["talvenmar", "re"], ["rekey"]),
            (["talvenmar", "rekey", ""], []),
            (["talvenmar", "qr", ""], ["receive", "send"]),
            (["talvenmar", "qr", "--archive", "keys", "s"], ["send"]),
            (["talvenmar", "help", "qr", ""], ["receive", "send"]),
            (["talvenmar", "qr", "send", "--"],
             ["--archive", "--chunk-size", "--help", "--json", "--output"]),
            (["talvenmar", "qr", "send", "--chunk-size", ""], []),
            (["talvenmar", "qr", "send", "-o", "ke"], ["keys"]),
            (["talvenmar", "qr", "receive", "pr"], ["proof.tlog-proof"]),
            (["talvenmar", "qr", "receive", "-"], ["--archive", "--help", "--json", "--output"]),
        ]
        for words, expected in cases:
            got = completions(script, words, cwd)
            if got != expected:
                problems.append(f"completing {words}: {got}, not {expected}")


def main() -> int:
    program, page, script = (os.path.abspath(arg) for arg in sys.argv[1:4])
    problems = []
    check_man_page(program, page, problems)
    check_completion(program, script, problems)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
