"""The Debian and RPM packages: built by scripts/build-packages under the build
folder (nothing is installed on this machine), they hold exactly what
`cmake --install` installs for a device, split into the daemon, the client and
the two platform stand-ins, the daemon requires the platform libraries in a way
that the stand-ins and the platform's own packages both satisfy, and their
maintainer scripts leave a running daemon alone on upgrade."""

import io
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tarfile

import pytest

SOURCE_DIR = pathlib.Path(os.environ["DEVMODE_SOURCE_DIR"])
BUILD_DIR = pathlib.Path(os.environ["DEVMODE_BUILD_DIR"])
WORK = BUILD_DIR / "packaging"
JOBS = str(min(6, os.cpu_count() or 1))

DAEMON, CLIENT = "developermoded", "devmodectl"
UNIT = "developermoded.service"
# Where bookworm's Debian packages keep units (dh_installsystemd looks there),
# and zsh completions (Debian's zsh looks there).
DEBIAN_UNITDIR = "/lib/systemd/system"
DEBIAN_ZSHDIR = "/usr/share/zsh/vendor-completions"
# Stand-in package, the name that it and the platform's own package provide,
# and the library's soname.
STAND_INS = {
    "libzorvexlog1-standin": ("libzorvexlog1", "libzorvexlog.so.1"),
    "librpmsign-external3-standin": ("librpmsign-external3", "librpmsign-external.so.3"),
}
PACKAGES = {DAEMON, CLIENT, *STAND_INS}

# Lintian warnings that the packages keep on purpose: the stand-ins are named
# after what they stand in for, and provide the name that the soname gives.
ACCEPTED_LINTIAN_WARNINGS = {"package-name-doesnt-match-sonames"}

# What rpmlint (with its default settings, as on this machine) reports and the
# packages keep, and why.
ACCEPTED_RPMLINT = {
    # The stand-ins' own names, as for lintian.
    "shlib-policy-name-error",
    # Set by the device maker's build host: its packager, its signing key.
    "no-packager-tag", "no-signature",
    # The Group tag is obsolete in rpm; the default settings still ask for it.
    "no-group-tag",
    # The default settings expect bzip2 man pages, and so find none for the
    # programs; rpm on the build host compresses them its own way.
    "manpage-not-compressed", "no-manual-page-for-binary",
    # Build-host only: Debian's linker writes only the GNU hash table, and
    # Debian's rpm strips nothing (no debuginfo tools).
    "missing-hash-section", "unstripped-binary-or-object",
}
# The default settings list no licence at all; the device's list holds the
# licence of the image, as an SPDX reference.
RPMLINT_SETTINGS = 'ValidLicenses = ["LicenseRef-Proprietary"]\n'


def run(command, cwd=None, env=None):
    result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    assert result.returncode == 0, f"{command}:\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
    return result.stdout


def copy_tree(target):
    """The checkout without its version control and build folders."""
    def ignored(folder, names):
        skip = {".git", "__pycache__", ".pytest_cache"}
        return [name for name in names if name in skip
                or (pathlib.Path(folder, name) / "CMakeCache.txt").exists()
                or pathlib.Path(folder, name).resolve() == BUILD_DIR.resolve()]
    shutil.copytree(SOURCE_DIR, target, ignore=ignored, symlinks=True)


def entry(path, link=None):
    """A file (link None) or a link to `link`, as a package or install tree holds it."""
    return (str(pathlib.PurePosixPath("/") / path), link)


def tree_entries(root):
    return {entry(path.relative_to(root), os.readlink(path) if path.is_symlink() else None)
            for path in root.rglob("*") if path.is_symlink() or not path.is_dir()}


@pytest.fixture(scope="module")
def work():
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True)
    home = WORK / "home"
    home.mkdir()
    # Tools keep their own settings and caches under HOME.
    return {"root": WORK, "env": dict(os.environ, HOME=str(home))}


@pytest.fixture(scope="module")
def source(work):
    tree = work["root"] / "developermoded"
    copy_tree(tree)
    return tree


def version_of(source):
    match = re.search(r"project\(developermode VERSION (\S+)", (source / "CMakeLists.txt").read_text())
    return match.group(1)


@pytest.fixture(scope="module")
def installed(work, source):
    """What a device build installs with the /usr prefix:
    `installed(libdir, unitdir, zshdir)` for the library, unit and zsh
    completion folders a package system uses (None: as CMake chooses)."""
    build = work["root"] / "cmake-build"
    trees = {}

    def install(libdir=None, unitdir=None, zshdir=None):
        if (libdir, unitdir, zshdir) not in trees:
            # -U: CMake chooses again, not the folder cached by a call before.
            options = [f"-DCMAKE_INSTALL_LIBDIR={libdir}"] if libdir else ["-UCMAKE_INSTALL_LIBDIR"]
            options += [f"-DDEVMODE_SYSTEMD_UNITDIR={unitdir}"] if unitdir else ["-UDEVMODE_SYSTEMD_UNITDIR"]
            options += [f"-DDEVMODE_ZSH_COMPLETIONDIR={zshdir}"] if zshdir else ["-UDEVMODE_ZSH_COMPLETIONDIR"]
            run(["cmake", "-S", str(source), "-B", str(build), "-DCMAKE_INSTALL_PREFIX=/usr",
                 "-DDEVMODE_BUILD_TESTS=OFF", *options], env=work["env"])
            run(["cmake", "--build", str(build), "-j", JOBS], env=work["env"])
            root = work["root"] / f"install-{len(trees)}"
            run(["cmake", "--install", str(build)], env=dict(work["env"], DESTDIR=str(root)))
            trees[(libdir, unitdir, zshdir)] = tree_entries(root)
        return trees[(libdir, unitdir, zshdir)]
    yield install
    shutil.rmtree(build)


@pytest.fixture(scope="module")
def packages(work):
    """Both kinds, built as the docs say."""
    output = work["root"] / "packages"
    run([str(SOURCE_DIR / "scripts/build-packages"), "all", str(output)],
        env=dict(work["env"], BUILD_JOBS=JOBS))
    return output


@pytest.fixture(scope="module")
def debs(packages):
    return packages / "deb"


@pytest.fixture(scope="module")
def rpms(packages):
    return packages / "rpm"


def deb_files(tree):
    """Package name to its .deb, without the automatic debug symbol packages."""
    files = {}
    for deb in tree.glob("*.deb"):
        name = run(["dpkg-deb", "-f", str(deb), "Package"]).strip()
        if not name.endswith("-dbgsym"):
            files[name] = deb
    return files


def deb_field(deb, field):
    return run(["dpkg-deb", "-f", str(deb), field]).strip()


def deb_entries(deb, name):
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        entries = {entry(member.name.lstrip("./"), member.linkname if member.issym() else None)
                   for member in archive.getmembers() if not member.isdir()}
    # What every Debian package carries besides its files.
    return entries - {(f"/usr/share/doc/{name}/copyright", None), (f"/usr/share/doc/{name}/changelog.gz", None)}


def rpm_files(top):
    return {run(["rpm", "-qp", "--qf", "%{NAME}", str(path)]): path for path in (top / "RPMS").rglob("*.rpm")}


def rpm_query(path, *options):
    return run(["rpm", "-qp", *options, str(path)]).splitlines()


def rpm_entries(path):
    lines = run(["rpm", "-qp", "--qf", "[%{FILENAMES}\t%{FILEMODES:perms}\t%{FILELINKTOS}\n]", str(path)])
    entries = set()
    for line in lines.splitlines():
        name, mode, target = line.split("\t")
        # rpm adds links from build ids to the programs and libraries.
        if mode.startswith("d") or name.startswith("/usr/lib/.build-id/"):
            continue
        entries.add((name, target if mode.startswith("l") else None))
    return entries


def rpm_libdir():
    return run(["rpm", "--eval", "%{_lib}"]).strip()


def expected_package(path):
    """The package each installed file belongs to."""
    for package, (_, soname) in STAND_INS.items():
        if pathlib.PurePosixPath(path).name.startswith(soname):
            return package
    if path.startswith("/usr/bin/") or "completions" in path or "/zsh/" in path or "/man1/" in path:
        return CLIENT
    return DAEMON


def check_split(packages, installed):
    """Every installed file in the one package it belongs to, and nothing else."""
    assert set(packages) == PACKAGES
    seen = {}
    for package, entries in packages.items():
        for held in entries:
            assert held not in seen, (held, package, seen.get(held))
            seen[held] = package
    assert set(seen) == installed
    for (path, _), package in seen.items():
        assert package == expected_package(path), path


def test_debian_packages_hold_what_cmake_installs(debs, installed):
    files = deb_files(debs)
    check_split({name: deb_entries(deb, name) for name, deb in files.items()},
                installed(unitdir=DEBIAN_UNITDIR, zshdir=DEBIAN_ZSHDIR))


def test_rpm_packages_hold_what_cmake_installs(rpms, installed):
    # The device's rpm puts libraries into %{_lib}; CMake picks the same there.
    check_split({name: rpm_entries(path) for name, path in rpm_files(rpms).items()}, installed(rpm_libdir()))


def test_package_versions_follow_the_project(source):
    version = version_of(source)
    changelog = (source / "debian/changelog").read_text().splitlines()[0]
    assert re.match(rf"developermoded \({re.escape(version)}\) ", changelog), changelog
    spec = (source / "rpm/developermoded.spec").read_text()
    assert re.search(rf"^Version:\s+{re.escape(version)}$", spec, re.MULTILINE)


def relation_names(field):
    return {re.match(r"[a-z0-9+.-]+", alternative.strip()).group(0)
            for relation in field.split(",") if relation.strip()
            for alternative in relation.split("|")}


def status_stanza(fields):
    stanza = {"Status": "install ok installed", "Version": "999", "Architecture": "all",
              "Maintainer": "Test <test@localhost>", "Description": "stand-in entry", **fields}
    return "".join(f"{key}: {value}\n" for key, value in stanza.items()) + "\n"


def satisfied(work, depends, stanzas):
    """Whether dpkg finds `depends` satisfied on a system that has `stanzas` installed."""
    admin = work["root"] / "dpkg-admin"
    shutil.rmtree(admin, ignore_errors=True)
    (admin / "updates").mkdir(parents=True)
    (admin / "status").write_text("".join(stanzas))
    control = admin / "control"
    control.write_text("Source: check\n")
    result = subprocess.run(["dpkg-checkbuilddeps", f"--admindir={admin}", "-d", depends, str(control)],
                            capture_output=True, text=True, env=work["env"])
    return result.returncode == 0, result.stderr


def test_daemon_deb_needs_the_platform_libraries_from_either_provider(work, debs):
    files = deb_files(debs)
    depends = deb_field(files[DAEMON], "Depends")
    provided = {name for name, _ in STAND_INS.values()}
    # The names the sonames give, never the stand-ins' own.
    assert provided <= relation_names(depends)
    assert not relation_names(depends) & set(STAND_INS)
    assert not relation_names(deb_field(files[CLIENT], "Depends")) & (provided | set(STAND_INS))
    for package, (name, _) in STAND_INS.items():
        for field in ("Provides", "Conflicts", "Replaces"):
            assert relation_names(deb_field(files[package], field)) == {name}, (package, field)

    others = [status_stanza({"Package": name})
              for name in relation_names(depends) - provided]
    stand_ins = [status_stanza({"Package": package, "Provides": deb_field(files[package], "Provides")})
                 for package in STAND_INS]
    platform = [status_stanza({"Package": name}) for name in provided]
    assert satisfied(work, depends, others + stand_ins)[0]
    assert satisfied(work, depends, others + platform)[0]
    ok, message = satisfied(work, depends, others)
    assert not ok
    assert all(name in message for name in provided), message


def test_daemon_rpm_needs_the_platform_libraries_by_soname(rpms):
    files = rpm_files(rpms)
    requires = rpm_query(files[DAEMON], "--requires")
    for package, (_, soname) in STAND_INS.items():
        capability = next(line for line in rpm_query(files[package], "--provides") if line.startswith(soname))
        assert capability in requires, (capability, requires)
    assert not any(package in line for line in requires for package in STAND_INS), requires
    assert not any(soname in line for line in rpm_query(files[CLIENT], "--requires")
                   for _, soname in STAND_INS.values())


def test_rpm_scriptlets_are_shell_that_parses(rpms):
    # lintian checks the Debian package's maintainer scripts; nothing checks rpm's.
    scriptlets = {}
    for name, path in rpm_files(rpms).items():
        for tag in ("PREIN", "POSTIN", "PREUN", "POSTUN"):
            program = run(["rpm", "-qp", "--qf", f"%{{{tag}PROG}}", str(path)])
            body = run(["rpm", "-qp", "--qf", f"%{{{tag}}}", str(path)])
            if body != "(none)":
                assert program == "/bin/sh", (name, tag, program)
                scriptlets[(name, tag)] = body
    assert {(DAEMON, "POSTIN"), (DAEMON, "PREUN"), (DAEMON, "POSTUN")} <= set(scriptlets)
    for (name, tag), body in scriptlets.items():
        result = subprocess.run(["sh", "-n"], input=body, capture_output=True, text=True)
        assert result.returncode == 0, (name, tag, result.stderr)


def test_lintian_finds_no_errors(work, debs, capsys):
    changes = next(debs.glob("*.changes"))
    result = subprocess.run(["lintian", "--fail-on", "error", "--info", str(changes)],
                            capture_output=True, text=True, env=work["env"])
    with capsys.disabled():
        print("\n" + result.stdout + result.stderr)
    assert result.returncode == 0, result.stdout + result.stderr
    warnings = set(re.findall(r"^W: \S+: (\S+)", result.stdout, re.MULTILINE))
    assert warnings <= ACCEPTED_LINTIAN_WARNINGS, result.stdout


def test_rpmlint_finds_nothing_but_what_the_build_host_sets(work, rpms, capsys):
    settings = work["root"] / "rpmlint.toml"
    settings.write_text(RPMLINT_SETTINGS)
    result = subprocess.run(["rpmlint", "--config", str(settings), *map(str, rpm_files(rpms).values())],
                            capture_output=True, text=True, env=work["env"])
    with capsys.disabled():
        print("\n" + result.stdout + result.stderr)
    reported = set(re.findall(r"^\S+: [EW]: (\S+)", result.stdout, re.MULTILINE))
    assert reported <= ACCEPTED_RPMLINT, result.stdout


def test_the_daemon_recommends_packagekit(debs, rpms):
    assert "packagekit" in relation_names(deb_field(deb_files(debs)[DAEMON], "Recommends"))
    assert "PackageKit" in rpm_query(rpm_files(rpms)[DAEMON], "--recommends")


RELOAD = "systemctl --system daemon-reload"
BUS_RELOAD = "busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus ReloadConfig"
UPDATE_HELPER = "/usr/lib/systemd/systemd-update-helper"
STOP = f"deb-systemd-invoke stop {UNIT}"

# Each step of a package's life as dpkg takes it, from an installed package
# where one is needed: the maintainer scripts in dpkg's order with their
# arguments (an upgrade runs the old package's prerm and postrm and the new
# one's preinst and postinst; both are this package here), and what they run
# on a system with systemd. Installing starts nothing (the bus does), an
# upgrade leaves a running daemon alone, removal stops it, and nothing
# touches /var/lib/vestrand.
DEBIAN_STEPS = {
    "install": ([("preinst", ["install"]), ("postinst", ["configure", ""])], [RELOAD]),
    "upgrade": ([("prerm", ["upgrade", "1.0.1"]), ("preinst", ["upgrade", "0.9.0"]),
                 ("postrm", ["upgrade", "1.0.1"]), ("postinst", ["configure", "0.9.0"])], [RELOAD]),
    "removal": ([("prerm", ["remove"]), ("postrm", ["remove"])], [STOP, RELOAD]),
    "purge": ([("prerm", ["remove"]), ("postrm", ["remove"]), ("postrm", ["purge"])], [STOP, RELOAD]),
}
# rpm's first argument: the number of the package's installations after the
# step. An upgrade runs the new package's %pre and %post, then the old one's
# %preun and %postun; rpm has no purge.
RPM_STEPS = {
    "install": ([("PREIN", ["1"]), ("POSTIN", ["1"])],
                [f"systemd-update-helper install-system-units {UNIT}", BUS_RELOAD]),
    "upgrade": ([("PREIN", ["2"]), ("POSTIN", ["2"]), ("PREUN", ["1"]), ("POSTUN", ["1"])], [BUS_RELOAD]),
    "removal": ([("PREUN", ["0"]), ("POSTUN", ["0"])],
                [f"systemd-update-helper remove-system-units {UNIT}", BUS_RELOAD]),
}
# What would end a running daemon.
ENDS_THE_DAEMON = re.compile(r"\b(stop|restart|try-restart|reload-or-restart|kill|mark-restart-system-units)\b")


def run_script(tmp_path, body, arguments):
    """Runs a maintainer script as on a system booted with systemd, with the
    commands it may call recorded instead of run; returns the calls."""
    bin_folder, calls = tmp_path / "bin", tmp_path / "calls"
    bin_folder.mkdir(exist_ok=True)
    calls.write_text("")
    for command in ["systemctl", "deb-systemd-invoke", "deb-systemd-helper", "busctl", "dbus-send",
                    "systemd-update-helper"]:
        stub = bin_folder / command
        stub.write_text(f'#!/bin/sh\necho "$(basename "$0") $*" >> {shlex.quote(str(calls))}\n')
        stub.chmod(0o755)
    (tmp_path / "systemd-booted").mkdir(exist_ok=True)
    # Paths of this machine, pointed at the test's own.
    body = body.replace("/run/systemd/system", str(tmp_path / "systemd-booted")).replace(
        UPDATE_HELPER, str(bin_folder / "systemd-update-helper"))
    script = tmp_path / "script"
    script.write_text(body)
    environment = {"PATH": f"{bin_folder}:/usr/bin:/bin", "HOME": str(tmp_path)}
    result = subprocess.run(["sh", "-e", str(script), *arguments], capture_output=True, text=True,
                            env=environment)
    assert result.returncode == 0, result.stderr
    return calls.read_text().splitlines()


def run_scripts(tmp_path, bodies, scripts):
    """Runs the named scripts in turn (a package without one of them runs
    nothing in its place); returns the calls of all of them."""
    calls = []
    for name, arguments in scripts:
        body = bodies.get(name)
        if body is not None:
            assert "vestrand" not in body
            calls += run_script(tmp_path, body, arguments)
    return calls


@pytest.fixture(scope="module")
def debian_scripts(debs, tmp_path_factory):
    control = tmp_path_factory.mktemp("control")
    run(["dpkg-deb", "--control", str(deb_files(debs)[DAEMON]), str(control)])
    return {name: (control / name).read_text() for name in ("preinst", "postinst", "prerm", "postrm")
            if (control / name).exists()}


@pytest.fixture(scope="module")
def rpm_scriptlets(rpms):
    scriptlets = {}
    for tag in ("PREIN", "POSTIN", "PREUN", "POSTUN"):
        body = run(["rpm", "-qp", "--qf", f"%{{{tag}}}", str(rpm_files(rpms)[DAEMON])])
        if body != "(none)":
            scriptlets[tag] = body
    return scriptlets


@pytest.mark.parametrize("step", DEBIAN_STEPS)
def test_debian_maintainer_scripts(debian_scripts, tmp_path, step):
    scripts, expected = DEBIAN_STEPS[step]
    assert run_scripts(tmp_path, debian_scripts, scripts) == expected


@pytest.mark.parametrize("step", RPM_STEPS)
def test_rpm_scriptlets(rpm_scriptlets, tmp_path, step):
    scripts, expected = RPM_STEPS[step]
    assert run_scripts(tmp_path, rpm_scriptlets, scripts) == expected


def test_an_upgrade_ends_no_running_daemon(debian_scripts, rpm_scriptlets, tmp_path):
    # The scripts that an upgrade runs neither stop nor restart the unit, nor
    # mark it for a restart at the end of the transaction.
    for bodies, scripts in [(debian_scripts, DEBIAN_STEPS["upgrade"][0]), (rpm_scriptlets, RPM_STEPS["upgrade"][0])]:
        calls = run_scripts(tmp_path, bodies, scripts)
        assert not [call for call in calls if ENDS_THE_DAEMON.search(call)], calls
