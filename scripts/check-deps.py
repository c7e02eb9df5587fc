#!/usr/bin/python3
"""Fails when something the test command runs or links is not installed by
scripts/install-deps.sh.

A developer's machine holds many packages that a fresh Debian 12 lacks, so a
missing name in install-deps.sh stays unnoticed where the tests pass. This
check does not ask whether a program is present, but which package brought it
(dpkg -S), and whether install-deps.sh installs that package or pulls it in:
the Depends and Pre-Depends of its lists, followed through the installed
packages, as apt installs them without recommendations. The Essential and
required packages count as present: a minimal debootstrap holds them.

  scripts/check-deps.py [INSTALL_DEPS]    default: scripts/install-deps.sh
"""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Every program that scripts/test.sh and scripts/demo.sh, the build they start
# (CMake, CPack's Debian package), the tests, the durability test and the
# example agents run by name or by path. Keep it in step with them: a new
# command in a script, a new path or shell command in a test, or a new
# interpreter for an example gets its line here. Shell built-ins are left out;
# sudo is too, since the scripts use it only where the user is not root and
# install-deps.sh cannot install it without it.
PROGRAMS = [
    # scripts/ and the steps of scripts/test.sh
    "bash", "sh", "env", "cat", "cp", "mkdir", "mktemp", "rm", "chmod", "tee", "grep", "sed",
    "xargs", "nproc", "basename", "dirname", "date", "zcat", "gzip", "git", "dpkg-query",
    "apt-get", "clang-format", "cmake", "ctest", "cpack", "ninja", "groff", "lintian",
    "dpkg-deb", "/usr/bin/python3",
    # the builds: the usual build's default compiler, the presets' compilers and
    # the linkers (lld links the static executables); CPack's dependency search
    # for the Debian package
    "c++", "g++", "clang++", "ld", "ld.lld", "dpkg-shlibdeps", "objdump", "file",
    # the tests' children and the shell commands of their agents
    "/bin/sh", "/bin/bash", "/bin/cat", "/bin/sleep", "/bin/true", "/usr/bin/env",
    "/usr/bin/setpriv", "/usr/bin/timeout", "setsid", "head", "tr", "perl", "sleep", "strace",
    "yes", "fold", "chown", "truncate", "mkfs.ext4", "mount", "umount", "fsfreeze",
    "/usr/bin/unshare",
    # the example agents' interpreters
    "node", "python3",
]

# The compiler and link flags of each build with sanitizers or libFuzzer come
# from CMakePresets.json; a fuzz target adds libFuzzer itself
# (fuzz/CMakeLists.txt).
FUZZ_TARGET_FLAGS = ["-fsanitize=fuzzer,address,undefined"]

SEARCH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def fail(lines):
    for line in lines:
        print(line, file=sys.stderr)
    sys.exit(1)


def wanted_packages(install_deps):
    """The packages of install-deps.sh's three lists, read from its text."""
    text = install_deps.read_text()
    lists = {}
    for name in ("build", "package", "test"):
        found = re.search(r"^%s=\(([^)]*)\)" % name, text, re.MULTILINE)
        if not found:
            fail([f"{install_deps}: no list {name}=(...)"])
        lists[name] = found.group(1).split()
    return [pkg for names in lists.values() for pkg in names]


def installed_packages():
    """Every installed package: its Essential and Priority fields, what it
    provides and what it depends on."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f",
         "${db:Status-Status}\t${Package}\t${Essential}\t${Priority}\t${Provides}\t"
         "${Depends}\t${Pre-Depends}\n"],
        check=True, capture_output=True, text=True).stdout
    packages = {}
    for line in out.splitlines():
        status, name, essential, priority, provides, depends, pre_depends = line.split("\t")
        if status != "installed":
            continue
        packages[name] = {
            "base": essential == "yes" or priority == "required",
            "provides": [bare(p) for p in provides.split(",") if p.strip()],
            "depends": [clause for field in (depends, pre_depends)
                        for clause in field.split(",") if clause.strip()],
        }
    return packages


def bare(alternative):
    """A package name without its version and architecture."""
    return alternative.strip().split(" ")[0].split("(")[0].split(":")[0]


def closure(roots, packages):
    """The installed packages that installing the roots brings in, with the
    base system's."""
    providers = {}
    for name, info in packages.items():
        providers.setdefault(name, set()).add(name)
        for virtual in info["provides"]:
            providers.setdefault(virtual, set()).add(name)
    todo = list(roots) + [name for name, info in packages.items() if info["base"]]
    seen = set()
    while todo:
        name = todo.pop()
        if name in seen or name not in packages:
            continue
        seen.add(name)
        for clause in packages[name]["depends"]:
            # Any installed alternative may be the one that serves.
            for alternative in clause.split("|"):
                todo.extend(providers.get(bare(alternative), ()))
    return seen


def candidates(path):
    """The names dpkg may know a file by: itself, the links that lead to it
    and their twins across the merged /usr (dpkg lists /bin/sh, not
    /usr/bin/sh, and an alternative's link under /etc/alternatives)."""
    names = []
    hop = path
    for _ in range(10):
        names.append(hop)
        if not os.path.islink(hop):
            break
        hop = os.path.normpath(os.path.join(os.path.dirname(hop), os.readlink(hop)))
    names.append(os.path.realpath(path))
    twins = []
    for name in names:
        for merged, plain in (("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/"),
                              ("/usr/lib/", "/lib/")):
            if name.startswith(merged):
                twins.append(plain + name[len(merged):])
            elif name.startswith(plain):
                twins.append(merged + name[len(plain):])
    return list(dict.fromkeys(names + twins))


def owners(paths):
    """For each path, the packages dpkg says it came from (none when none)."""
    wanted = {name for path in paths for name in candidates(path)}
    out = subprocess.run(["dpkg", "-S", *sorted(wanted)], capture_output=True,
                         text=True).stdout
    known = {}
    for line in out.splitlines():
        if line.startswith("diversion "):
            continue
        names, _, file = line.rpartition(": ")
        known.setdefault(file, set()).update(bare(n) for n in names.split(","))
    result = {}
    for path in paths:
        result[path] = set()
        for name in candidates(path):
            result[path] |= known.get(name, set())
    return result


def presets():
    """Each configure preset of CMakePresets.json with its inherited cache."""
    data = json.loads((ROOT / "CMakePresets.json").read_text())
    by_name = {p["name"]: p for p in data["configurePresets"]}

    def cache(name):
        preset = by_name[name]
        inherited = preset.get("inherits", [])
        values = {}
        for parent in [inherited] if isinstance(inherited, str) else inherited:
            values.update(cache(parent))
        values.update(preset.get("cacheVariables", {}))
        return values

    return {name: cache(name) for name in by_name if not by_name[name].get("hidden")}


def linked_files():
    """The files a small program links in each build with sanitizers or
    libFuzzer, as the linker reports them, or the failure of that link."""
    files, problems = set(), []
    with tempfile.TemporaryDirectory() as scratch:
        source = pathlib.Path(scratch, "probe.cpp")
        for name, cache in sorted(presets().items()):
            fuzz = cache.get("CONNECTOR_FUZZERS") == "ON"
            flags = cache.get("CMAKE_EXE_LINKER_FLAGS", "").split()
            if fuzz:
                flags = FUZZ_TARGET_FLAGS
            if not any(flag.startswith("-fsanitize") for flag in flags):
                continue
            compiler = shutil.which(cache["CMAKE_CXX_COMPILER"], path=SEARCH_PATH)
            if compiler is None:
                problems.append(f"{name}: no compiler {cache['CMAKE_CXX_COMPILER']}")
                continue
            source.write_text(
                "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput("
                "const std::uint8_t*, std::size_t) { return 0; }\n" if fuzz else
                "int main() { return 0; }\n")
            link = subprocess.run([compiler, *flags, str(source), "-o",
                                   str(pathlib.Path(scratch, name)), "-Wl,--trace"],
                                  capture_output=True, text=True)
            if link.returncode != 0:
                problems.append(f"{name}: {compiler} {' '.join(flags)} cannot link:\n"
                                + link.stderr.strip())
                continue
            for path in re.findall(r"(/[^\s()]+)", link.stdout):
                if os.path.isfile(path) and not path.startswith(scratch):
                    files.add(os.path.normpath(path))
    return files, problems


def main():
    install_deps = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                                ROOT / "scripts" / "install-deps.sh")
    roots = wanted_packages(install_deps)
    packages = installed_packages()
    problems = [f"{pkg} is in {install_deps.name}'s lists but not installed"
                for pkg in roots if pkg not in packages]
    present = closure(roots, packages)

    paths = {}
    for program in PROGRAMS:
        found = shutil.which(program, path=SEARCH_PATH)
        if found is None:
            problems.append(f"program {program}: not found")
        else:
            paths[found] = f"program {program}"
    files, link_problems = linked_files()
    problems += link_problems
    for file in files:
        paths.setdefault(file, "linked file")

    for path, packages_of in sorted(owners(list(paths)).items()):
        if not packages_of:
            problems.append(f"{paths[path]} ({path}): from no package")
        elif not packages_of & present:
            problems.append(f"{paths[path]} ({path}): from {', '.join(sorted(packages_of))}, "
                            f"which {install_deps.name} neither installs nor pulls in")
    if problems:
        fail(problems + [f"{len(problems)} of what the tests use would be missing on a fresh "
                         "Debian 12: add its package to scripts/install-deps.sh."])
    print(f"Every one of {len(PROGRAMS)} programs and {len(files)} linked files comes from a "
          f"package that {install_deps.name} installs or pulls in.")


if __name__ == "__main__":
    main()
