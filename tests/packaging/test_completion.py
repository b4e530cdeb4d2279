"""The bash and zsh completions of devmodectl offer the program's own commands,
on|off where a command takes it, and the options that go with the command."""

import os
import pathlib
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ["DEVMODE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["DEVMODE_BUILD_DIR"])
COMPLETIONS = {"bash": SOURCE_DIR / "dist/devmodectl.bash-completion",
               "zsh": SOURCE_DIR / "dist/devmodectl.zsh-completion"}
DEVMODECTL = BUILD_DIR / "tools/devmodectl/devmodectl"

# Loads the completion as bash-completion would, then completes the last of the
# given words with the function that `complete` registered for devmodectl.
COMPLETE = r"""
source "$0"
function=$(complete -p devmodectl | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
[ -n "$function" ] || exit 3
COMP_WORDS=(devmodectl "$@")
COMP_CWORD=$#
COMP_LINE="devmodectl $*"
COMP_POINT=${#COMP_LINE}
"$function" devmodectl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


# Runs the zsh completion function as compsys would call it for the last of
# the given words, with compsys's functions that offer words replaced by ones
# that print what they were given and that matches the word typed so far.
ZSH_COMPLETE = r"""
words=(devmodectl "$@")
CURRENT=${#words}
offer() { local word; for word in "$@"; do [[ $word == ${words[CURRENT]}* ]] && print -r -- $word; done }
_describe() { offer ${${(P)4}%%:*} }
compadd() { offer ${(P)2} }
_values() { shift; offer ${@%%\[*} }
_message() { : }
source "$0"
"""

SHELLS = {"bash": ["bash", "--norc", "--noprofile", "-c", COMPLETE],
          "zsh": ["zsh", "--no-rcs", "-c", ZSH_COMPLETE]}


@pytest.fixture(params=SHELLS)
def complete(request):
    def offered(*words):
        result = subprocess.run([*SHELLS[request.param], str(COMPLETIONS[request.param]), *words],
                                capture_output=True, text=True, timeout=30)
        assert result.returncode in (0, 1) and not result.stderr, result.stderr
        return set(result.stdout.split())
    return offered


def help_commands():
    """The commands that `devmodectl --help` lists."""
    text = subprocess.run([str(DEVMODECTL), "--help"], capture_output=True, text=True, check=True).stdout
    block = text.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return {line.split()[0] for line in block.splitlines() if line.startswith("  ") and not line.startswith("   ")}


def test_first_word_offers_every_command_of_the_program(complete):
    commands = help_commands()
    assert "home-debug" in commands
    assert complete("") == commands
    # Options before the command leave it the first word.
    assert complete("--timeout", "30", "") == commands
    assert complete("--json", "s") == {name for name in commands if name.startswith("s")}


@pytest.mark.parametrize("words,offered", [
    (("remote", ""), {"on", "off"}),
    (("home-debug", "o"), {"on", "off"}),
    (("autotest", "of"), {"off"}),
    (("--timeout", "5", "silent-install", ""), {"on", "off"}),
    # Nothing after a complete command line.
    (("remote", "on", ""), set()),
    (("enable", ""), set()),
    (("unblock", ""), set()),
    (("status", ""), set()),
    # --timeout takes seconds.
    (("--timeout", ""), set()),
    (("status", "--timeout", ""), set()),
])
def test_arguments_follow_the_command(complete, words, offered):
    assert complete(*words) == offered


@pytest.mark.parametrize("words,offered", [
    (("status", "--"), {"--json", "--timeout", "--help"}),
    (("home-debug", "off", "--"), {"--force", "--timeout", "--help"}),
    (("home-debug", "--"), {"--force", "--json", "--timeout", "--help"}),
    (("remote", "--"), {"--json", "--timeout", "--help"}),
    (("remote", "on", "--"), {"--timeout", "--help"}),
    (("enable", "--"), {"--timeout", "--help"}),
    (("--j",), {"--json"}),
    (("--",), {"--json", "--force", "--timeout", "--help", "--version"}),
])
def test_options_follow_the_command(complete, words, offered):
    assert complete(*words) == offered


@pytest.mark.parametrize("words,offered", [
    (("status", "--json="), {"--json=pretty", "--json=short", "--json=off"}),
    (("--json=p",), {"--json=pretty"}),
])
def test_json_offers_its_modes(complete, words, offered):
    assert complete(*words) == offered


# Where bash's "=" breaks words; zsh keeps "--json=" one word.
@pytest.mark.parametrize("words,offered", [
    (("status", "--json", "=", "s"), {"short"}),
    (("status", "--json", "="), {"pretty", "short", "off"}),
])
def test_json_modes_after_a_broken_word_in_bash(words, offered):
    result = subprocess.run([*SHELLS["bash"], str(COMPLETIONS["bash"]), *words],
                            capture_output=True, text=True, timeout=30, check=True)
    assert set(result.stdout.split()) == offered
