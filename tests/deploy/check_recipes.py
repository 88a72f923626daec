#!/usr/bin/env python3
"""Checks the deployment recipes where no container engine or running systemd exists:
the systemd unit with systemd-analyze (verify, and its offline security score), the compose
file with docker-compose's own validation, and the Dockerfile by parsing its instructions
(its runtime stage's packages against the libraries of the built binary), and the Grafana
dashboard's queries against the metrics the service registers."""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("SORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("SORVANE_BINARY", "/bin/true")
DEPLOY = os.path.join(SOURCE, "deploy")


def dockerfile_instructions(text):
    """(instruction, arguments) pairs, with continuation lines joined and comments dropped."""
    out, pending = [], ""
    for line in text.splitlines():
        if not pending and (not line.strip() or line.lstrip().startswith("#")):
            continue
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        full = (pending + line).strip()
        pending = ""
        word, _, rest = full.partition(" ")
        out.append((word.upper(), rest.strip()))
    if pending:
        raise ValueError("the last instruction ends with a line continuation")
    return out


def owning_package(path):
    """The Debian package that ships a library file. On a merged /usr, /lib is a link to
    /usr/lib and dpkg knows each file under the one name its package gave, either form."""
    real = os.path.realpath(path)
    for name in (path, real):
        for form in (name, name[len("/usr"):] if name.startswith("/usr/") else "/usr" + name):
            run = subprocess.run(["dpkg", "-S", form], capture_output=True, text=True)
            if run.returncode == 0:
                owners = run.stdout.splitlines()[0].rsplit(": ", 1)[0]
                return sorted(owner.strip().split(":")[0] for owner in owners.split(","))[0]
    return None


def installed_with(packages):
    """The packages and everything they depend on, as dpkg has them installed here (the
    same Debian release as the image)."""
    seen, todo = set(), list(packages)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        run = subprocess.run(["dpkg-query", "-W", "-f=${Pre-Depends}, ${Depends}", name], capture_output=True,
                             text=True)
        if run.returncode != 0:  # a virtual package or an alternative not installed here
            continue
        for clause in run.stdout.split(","):
            for alternative in clause.split("|"):
                dependency = alternative.strip().split(" ")[0].split(":")[0]
                if dependency:
                    todo.append(dependency)
    return seen


class SystemdUnit(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(DEPLOY, "sorvane.service")) as f:
            self.text = f.read()
        # verify wants the command to exist: the built binary stands in for the installed one.
        self.dir = tempfile.TemporaryDirectory()
        self.unit = os.path.join(self.dir.name, "sorvane.service")
        with open(self.unit, "w") as f:
            f.write(re.sub(r"(?m)^ExecStart=\S+", "ExecStart=" + os.path.abspath(BINARY), self.text))

    def tearDown(self):
        self.dir.cleanup()

    def test_verify_is_clean(self):
        run = subprocess.run(["systemd-analyze", "verify", self.unit], capture_output=True, text=True)
        self.assertEqual((run.returncode, run.stdout + run.stderr), (0, ""))

    def test_hardened(self):
        run = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=20", self.unit],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for line in ("User=sorvane", "WorkingDirectory=/var/lib/sorvane", "EnvironmentFile=/etc/sorvane/sorvane.env",
                     "Restart=on-failure", "ProtectSystem=strict", "NoNewPrivileges=yes"):
            self.assertIn("\n" + line + "\n", self.text)


class Compose(unittest.TestCase):
    def test_valid_and_wired(self):
        env = dict(os.environ, POSTGRES_PASSWORD="secret")
        run = subprocess.run(["docker-compose", "-f", os.path.join(DEPLOY, "compose.yaml"), "config"],
                             capture_output=True, text=True, env=env)
        self.assertEqual(run.returncode, 0, run.stderr)
        import yaml
        services = yaml.safe_load(run.stdout)["services"]
        init = services["db-init"]
        self.assertEqual(init["entrypoint"][0], "/sorvane/scripts/bootstrap-db.sh")
        self.assertEqual(init["depends_on"]["db"]["condition"], "service_healthy")
        app = services["sorvane"]
        self.assertEqual(app["depends_on"]["db-init"]["condition"], "service_completed_successfully")
        self.assertEqual(app["environment"]["DB_PASSWORD"], "secret")
        # Metrics only on the host's loopback; the dashboard port public.
        with open(os.path.join(DEPLOY, "compose.yaml")) as f:
            ports = yaml.safe_load(f)["services"]["sorvane"]["ports"]
        self.assertEqual(sorted(ports), ["127.0.0.1:9321:9321", "4321:4321"])
        # Without the password nothing starts.
        env.pop("POSTGRES_PASSWORD")
        run = subprocess.run(["docker-compose", "-f", os.path.join(DEPLOY, "compose.yaml"), "config", "-q"],
                             capture_output=True, text=True, env=env)
        self.assertNotEqual(run.returncode, 0)


class Dockerfile(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(DEPLOY, "Dockerfile")) as f:
            self.steps = dockerfile_instructions(f.read())
        stages, current = [], None
        for word, args in self.steps:
            if word == "FROM":
                current = {"from": args, "steps": []}
                stages.append(current)
            else:
                self.assertIsNotNone(current, "an instruction before the first FROM")
                current["steps"].append((word, args))
        self.stages = stages

    def test_instructions_are_known(self):
        known = {"FROM", "RUN", "COPY", "WORKDIR", "USER", "ENV", "EXPOSE", "STOPSIGNAL", "HEALTHCHECK", "CMD",
                 "VOLUME", "LABEL", "ARG", "SHELL"}
        for word, _ in self.steps:
            self.assertIn(word, known)

    def test_multi_stage_release_build_on_debian_12(self):
        self.assertGreaterEqual(len(self.stages), 2)
        self.assertEqual(self.stages[0]["from"], "debian:12 AS build")
        self.assertRegex(self.stages[-1]["from"], r"^debian:12(-slim)?$")
        # The same configure line as scripts/run.sh's release build.
        with open(os.path.join(SOURCE, "scripts", "run.sh")) as f:
            configure = re.search(r"cmake -S \. -B build/release [^>\n]*?(?= >|\n)", f.read()).group(0).strip()
        runs = " ".join(args for word, args in self.stages[0]["steps"] if word == "RUN")
        self.assertIn(configure, runs)
        self.assertIn("scripts/deps.sh", runs)

    def test_copies_exist(self):
        names = {s["from"].split(" AS ")[1] for s in self.stages if " AS " in s["from"]}
        for stage in self.stages:
            for word, args in stage["steps"]:
                if word != "COPY":
                    continue
                parts = shlex.split(args)
                sources = [p for p in parts[:-1] if not p.startswith("--")]
                source_stage = next((p.split("=", 1)[1] for p in parts if p.startswith("--from=")), None)
                if source_stage:
                    self.assertIn(source_stage, names)
                else:
                    for src in sources:
                        self.assertTrue(src == "." or os.path.exists(os.path.join(SOURCE, src)), src)

    def test_pipes_fail_when_a_command_of_them_fails(self):
        # Docker runs RUN lines with /bin/sh, Debian's dash, which has no pipefail.
        for stage in self.stages:
            pipefail = False
            for word, args in stage["steps"]:
                if word == "SHELL":
                    pipefail = "pipefail" in args
                if word == "RUN" and re.search(r"(?<!\|)\|(?!\|)", args):
                    self.assertTrue(pipefail, "a pipe without SHELL [..., \"-o\", \"pipefail\", ...]: " + args)

    def test_runtime_stage_installs_every_library_of_the_binary(self):
        installs = []
        for word, args in self.stages[-1]["steps"]:
            if word == "RUN":
                for command in re.split(r"&&|;", args):
                    words = command.split()
                    if "apt-get" in words and "install" in words:
                        installs += [w for w in words[words.index("install") + 1:] if not w.startswith("-")]
        self.assertTrue(installs, "the runtime stage installs no packages")
        self.assertFalse([w for w in installs if "$" in w], "the list is written out, not computed")
        available = installed_with(installs)
        ldd = subprocess.run(["ldd", BINARY], capture_output=True, text=True, check=True).stdout
        libraries = re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M)
        self.assertIn("libcurl.so.4", [name for name, _ in libraries])
        # The suite's binary carries the sanitizers' runtimes; the image's release build does not.
        sanitizers = {"libasan8", "libubsan1"}
        for name, path in libraries:
            package = owning_package(path)
            self.assertIsNotNone(package, f"{name} ({path}) belongs to no package")
            if package not in sanitizers:
                self.assertTrue(package in available, f"{name} ({path}) of {package} is not installed by the runtime stage")

    def test_runs_as_a_user_with_a_health_check(self):
        final = self.stages[-1]["steps"]
        users = [args for word, args in final if word == "USER"]
        self.assertTrue(users and users[-1] not in ("root", "0"), users)
        check = [args for word, args in final if word == "HEALTHCHECK"]
        self.assertEqual(len(check), 1)
        self.assertIn("http://127.0.0.1:4321/healthz", check[0])
        cmd = [args for word, args in final if word == "CMD"]
        self.assertEqual(cmd, ['["/usr/local/bin/sorvane"]'])


class GrafanaDashboard(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(DEPLOY, "grafana", "sorvane.json"), encoding="utf-8") as f:
            self.dashboard = json.load(f)
        with open(os.path.join(SOURCE, "src", "common", "service_metrics.cpp"), encoding="utf-8") as f:
            self.registered = set(re.findall(r'"((?:sorvane|process)_[a-z_]+)"', f.read()))

    def test_queries_name_only_metrics_the_service_registers(self):
        queried = set()
        for panel in self.dashboard["panels"]:
            for target in panel["targets"]:
                queried |= set(re.findall(r"\b((?:sorvane|process)_[a-z_]+)", target["expr"]))
        for variable in self.dashboard["templating"]["list"]:
            queried |= set(re.findall(r"\b((?:sorvane|process)_[a-z_]+)", variable.get("definition", "")))
        # A histogram is queried by its buckets.
        names = {re.sub(r"_bucket$", "", name) for name in queried}
        self.assertTrue(names)
        self.assertEqual(sorted(names - self.registered), [])

    def test_panels_are_placed_once_and_read_the_chosen_data_source(self):
        ids = [p["id"] for p in self.dashboard["panels"]]
        self.assertEqual(len(ids), len(set(ids)))
        cells = set()
        for panel in self.dashboard["panels"]:
            g = panel["gridPos"]
            for x in range(g["x"], g["x"] + g["w"]):
                for y in range(g["y"], g["y"] + g["h"]):
                    self.assertNotIn((x, y), cells, panel["title"] + " overlaps another panel")
                    cells.add((x, y))
            self.assertLessEqual(g["x"] + g["w"], 24)
            self.assertEqual(panel["datasource"]["uid"], "${datasource}")
            for target in panel["targets"]:
                self.assertIn('instance=~"$instance"', target["expr"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
