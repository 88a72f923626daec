#!/usr/bin/env python3
"""Checks the deployment recipes where no container engine or running systemd exists:
the systemd unit with systemd-analyze (verify, and its offline security score), the compose
file with docker-compose's own validation, and the Dockerfile by parsing its instructions."""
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
                 "VOLUME", "LABEL", "ARG"}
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

    def test_runs_as_a_user_with_a_health_check(self):
        final = self.stages[-1]["steps"]
        users = [args for word, args in final if word == "USER"]
        self.assertTrue(users and users[-1] not in ("root", "0"), users)
        check = [args for word, args in final if word == "HEALTHCHECK"]
        self.assertEqual(len(check), 1)
        self.assertIn("http://127.0.0.1:4321/healthz", check[0])
        cmd = [args for word, args in final if word == "CMD"]
        self.assertEqual(cmd, ['["/usr/local/bin/sorvane"]'])


if __name__ == "__main__":
    unittest.main(verbosity=2)
