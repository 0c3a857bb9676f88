#!/usr/bin/env python3
"""Checks the manifests deploy/render writes, read back with a YAML reader.

The share count is written once in the settings and must reach completions,
parallelism and --proc-count; the completion index must reach --proc-num; the
arguments Kubernetes hands the program (after its $(VAR) expansion) must be
exactly the options the settings ask for, and the built programs must take
them; no shell anywhere.
    QUARNELMIGRATE=... QUARNELVERIFY=... render_test.py <path of deploy/render>
"""

import importlib.machinery
import importlib.util
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

import yaml

RENDER = None
INDEX_FIELD = "metadata.annotations['batch.kubernetes.io/job-completion-index']"

FULL = """\
# every setting
name = move-1234
namespace = metrics
image = registry.example.internal/quarnelmigrate:0.1.0
src = https://old-node-1:8112
src_id = 1234
dest = https://new-node-1:8112
dest_id = 99
shares = 5
timeout = 2m
concurrency = 16
retries = 4
tls_secret = cluster-tls
src_ca_file = old-ca.pem
src_cert_file = client.pem
src_key_file = client.key
dest_ca_file = new-ca.pem
checkpoint_claim = migration-checkpoints
metrics_push = http://pushgateway.monitoring:9091
metrics_push_interval = 30s
start_ts = 1600000000
verify_end_ts = 1700000000
max_reply_size = 2GiB
reuse_connections = true
max_write_rate = 50MB
read_attempts = 12
write_attempts = 30
read_retry_wait = 5s
write_retry_wait = 20s
retry_backoff = 1.5
max_retry_wait = 2m
progress = true
"""

MINIMAL = """\
image = quarnelmigrate:test
src = http://old:8112
src_id = 7
dest = http://new:8112
shares = 3
timeout =
"""


def run_render(settings, *args):
    with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as f:
        f.write(settings)
    try:
        return subprocess.run([RENDER, *args, f.name], capture_output=True, text=True)
    finally:
        os.unlink(f.name)


def render(settings, *args):
    r = run_render(settings, *args)
    if r.returncode != 0:
        raise AssertionError(f"render failed: {r.stderr}")
    docs = [d for d in yaml.safe_load_all(r.stdout) if d is not None]
    kinds = sorted(d["kind"] for d in docs)
    assert kinds == ["ConfigMap", "Job"], kinds
    cm = next(d for d in docs if d["kind"] == "ConfigMap")
    job = next(d for d in docs if d["kind"] == "Job")
    return r.stdout, cm, job


def argv(cm, job, index):
    """The command line a pod of the given completion index runs: every env
    entry resolved (ConfigMap keys, the index annotation), then $(VAR)
    expanded in command and args as the kubelet does."""
    c = job["spec"]["template"]["spec"]["containers"][0]
    env = {}
    for e in c["env"]:
        src = e["valueFrom"]
        if "configMapKeyRef" in src:
            ref = src["configMapKeyRef"]
            assert ref["name"] == cm["metadata"]["name"], ref
            env[e["name"]] = cm["data"][ref["key"]]
        else:
            assert src["fieldRef"]["fieldPath"] == INDEX_FIELD, src
            env[e["name"]] = str(index)

    def expand(s):
        def var(m):
            assert m.group(1) in env, f"$({m.group(1)}) is not defined in env"
            return env[m.group(1)]
        return re.sub(r"\$\(([A-Za-z_][A-Za-z0-9_]*)\)", var, s)

    return [expand(a) for a in c["command"] + c["args"]], env


def strings(node):
    if isinstance(node, dict):
        for k, v in node.items():
            yield str(k)
            yield from strings(v)
    elif isinstance(node, list):
        for v in node:
            yield from strings(v)
    elif isinstance(node, str):
        yield node


class RenderTest(unittest.TestCase):
    def check_common(self, text, cm, job, shares, program):
        spec = job["spec"]
        self.assertEqual(spec["completionMode"], "Indexed")
        self.assertEqual(spec["completions"], shares)
        self.assertEqual(spec["parallelism"], shares)
        self.assertEqual(spec["podReplacementPolicy"], "Failed")
        pod = spec["template"]["spec"]
        self.assertEqual(pod["restartPolicy"], "Never")
        self.assertTrue(pod["securityContext"]["runAsNonRoot"])
        self.assertEqual(len(pod["containers"]), 1)
        self.assertEqual(pod["containers"][0]["command"], [program])
        for s in strings([cm, job]):
            self.assertNotRegex(s, r"(^|/)(ba|da)?sh$", "a shell in the manifest")
            self.assertNotEqual(s, "-c", "a shell command line in the manifest")
        self.assertNotIn("/bin/sh", text)
        # Every pod runs the same options but its own index.
        for index in (0, shares - 1):
            args, _ = argv(cm, job, index)
            self.assertEqual(args[-4:], ["--proc-count", str(shares), "--proc-num", str(index)])
            self.assertEqual(args.count("--proc-count"), 1)
            self.assertEqual(args.count("--proc-num"), 1)

    def test_every_setting_reaches_the_program(self):
        text, cm, job = render(FULL)
        self.check_common(text, cm, job, 5, "quarnelmigrate")
        self.assertEqual(job["metadata"]["name"], "move-1234-migrate")
        self.assertEqual(job["metadata"]["namespace"], "metrics")
        self.assertEqual(cm["metadata"]["namespace"], "metrics")
        self.assertEqual(job["spec"]["backoffLimitPerIndex"], 4)
        args, _ = argv(cm, job, 3)
        self.assertEqual(args, [
            "quarnelmigrate",
            "--src", "https://old-node-1:8112", "--src-id", "1234",
            "--dest", "https://new-node-1:8112", "--dest-id", "99", "--start-ts", "1600000000",
            "--timeout", "2m", "--concurrency", "16", "--max-reply-size", "2GiB", "--reuse-connections=true",
            "--max-write-rate", "50MB", "--read-attempts", "12", "--write-attempts", "30",
            "--read-retry-wait", "5s", "--write-retry-wait", "20s", "--retry-backoff", "1.5",
            "--max-retry-wait", "2m",
            "--metrics-push", "http://pushgateway.monitoring:9091", "--metrics-job", "move-1234-migrate",
            "--metrics-push-interval", "30s", "--progress=true",
            "--checkpoint", "/var/lib/quarnelmigrate/checkpoint/share.checkpoint",
            "--src-ca-file", "/etc/quarnelmigrate/tls/old-ca.pem",
            "--src-cert-file", "/etc/quarnelmigrate/tls/client.pem",
            "--src-key-file", "/etc/quarnelmigrate/tls/client.key",
            "--dest-ca-file", "/etc/quarnelmigrate/tls/new-ca.pem",
            "--proc-count", "5", "--proc-num", "3",
        ])
        pod = job["spec"]["template"]["spec"]
        volumes = {v["name"]: v for v in pod["volumes"]}
        mounts = {m["mountPath"]: m for m in pod["containers"][0]["volumeMounts"]}
        # The TLS files come from the secret, mounted read-only where the
        # options point.
        tls = mounts["/etc/quarnelmigrate/tls"]
        self.assertTrue(tls["readOnly"])
        self.assertEqual(volumes[tls["name"]]["secret"]["secretName"], "cluster-tls")
        # Each index keeps its checkpoint in a directory of its own on the
        # claim, so a retried pod of that index finds it again.
        ckpt = mounts["/var/lib/quarnelmigrate/checkpoint"]
        self.assertEqual(volumes[ckpt["name"]]["persistentVolumeClaim"]["claimName"], "migration-checkpoints")
        _, env = argv(cm, job, 3)
        subpath = re.sub(r"\$\((\w+)\)", lambda m: env[m.group(1)], ckpt["subPathExpr"])
        self.assertEqual(subpath, "move-1234/share-3-of-5")
        self.assertNotIn("subPath", ckpt)

    def test_share_count_is_given_once(self):
        self.assertEqual(len(re.findall(r"^shares\s*=", FULL, re.M)), 1)
        for shares in (1, 5, 64):
            settings = re.sub(r"^shares = \d+$", f"shares = {shares}", FULL, flags=re.M)
            text, cm, job = render(settings)
            self.check_common(text, cm, job, shares, "quarnelmigrate")
            self.assertEqual(cm["data"]["PROC_COUNT"], str(shares))
            # The checkpoints of a run split another way are not reused.
            mount = [m for m in job["spec"]["template"]["spec"]["containers"][0]["volumeMounts"]
                     if "subPathExpr" in m][0]
            self.assertIn(f"of-{shares}", mount["subPathExpr"])

    def test_unset_options_are_left_out(self):
        text, cm, job = render(MINIMAL)
        self.check_common(text, cm, job, 3, "quarnelmigrate")
        args, _ = argv(cm, job, 0)
        self.assertEqual(args, ["quarnelmigrate", "--src", "http://old:8112", "--src-id", "7",
                                "--dest", "http://new:8112", "--proc-count", "3", "--proc-num", "0"])
        names = [v["name"] for v in job["spec"]["template"]["spec"]["volumes"]]
        self.assertEqual(names, ["tmp"])

    def test_verify_job_checks_the_same_shares(self):
        text, cm, job = render(FULL, "--job", "verify")
        self.check_common(text, cm, job, 5, "quarnelverify")
        self.assertEqual(job["metadata"]["name"], "move-1234-verify")
        args, _ = argv(cm, job, 4)
        # What reads and compares, and the end of the compared window; nothing
        # that only shapes writes (quarnelverify refuses those).
        self.assertEqual(args, [
            "quarnelverify",
            "--src", "https://old-node-1:8112", "--src-id", "1234",
            "--dest", "https://new-node-1:8112", "--dest-id", "99",
            "--start-ts", "1600000000", "--end-ts", "1700000000",
            "--timeout", "2m", "--max-reply-size", "2GiB", "--reuse-connections=true",
            "--read-attempts", "12", "--read-retry-wait", "5s", "--retry-backoff", "1.5", "--max-retry-wait", "2m",
            "--progress=true",
            "--src-ca-file", "/etc/quarnelmigrate/tls/old-ca.pem",
            "--src-cert-file", "/etc/quarnelmigrate/tls/client.pem",
            "--src-key-file", "/etc/quarnelmigrate/tls/client.key",
            "--dest-ca-file", "/etc/quarnelmigrate/tls/new-ca.pem",
            "--proc-count", "5", "--proc-num", "4",
        ])
        mounts = [m["mountPath"] for m in job["spec"]["template"]["spec"]["containers"][0]["volumeMounts"]]
        self.assertNotIn("/var/lib/quarnelmigrate/checkpoint", mounts)

    def test_verify_job_leaves_the_migration_settings_alone(self):
        # Applied in turn into one namespace, as kubectl apply replaces an
        # object of the same kind and name: the verification rendered while
        # migration pods may still be retried must leave them their options.
        applied = {}
        for args in ((), ("--job", "verify")):
            _, cm, job = render(FULL, *args)
            for doc in (cm, job):
                applied[(doc["kind"], doc["metadata"]["name"])] = doc
        for job_name, program in (("move-1234-migrate", "quarnelmigrate"), ("move-1234-verify", "quarnelverify")):
            job = applied[("Job", job_name)]
            refs = {e["valueFrom"]["configMapKeyRef"]["name"]
                    for e in job["spec"]["template"]["spec"]["containers"][0]["env"]
                    if "configMapKeyRef" in e["valueFrom"]}
            self.assertEqual(len(refs), 1, refs)
            args, _ = argv(applied[("ConfigMap", refs.pop())], job, 2)
            self.assertEqual(args[0], program)
            if program == "quarnelmigrate":
                self.assertIn("--concurrency", args)
                self.assertIn("--checkpoint", args)

    def test_catch_up_job_runs_each_share_from_its_checkpoint(self):
        settings = FULL + "overlap = 2m\nrepeat_until = 30s\n"
        _, _, migrate = render(settings)
        text, cm, job = render(settings, "--job", "catch-up")
        self.check_common(text, cm, job, 5, "quarnelmigrate")
        self.assertEqual(job["metadata"]["name"], "move-1234-catch-up")
        self.assertEqual(cm["metadata"]["name"], "move-1234-catch-up")
        args, _ = argv(cm, job, 3)
        self.assertEqual(args[:2], ["quarnelmigrate", "--catch-up"])
        for option, value in (("--checkpoint", "/var/lib/quarnelmigrate/checkpoint/share.checkpoint"),
                              ("--overlap", "2m"), ("--repeat-until", "30s"), ("--concurrency", "16")):
            self.assertEqual(args[args.index(option) + 1], value)
        # Each pass ends when it starts: quarnelmigrate refuses --end-ts with --catch-up.
        self.assertNotIn("--end-ts", args)
        # The migration's own Job takes neither catch-up option.
        margs, _ = argv(*render(settings)[1:], 3)
        for option in ("--catch-up", "--overlap", "--repeat-until"):
            self.assertNotIn(option, margs)
        # Each share reads the checkpoint its migration share wrote.
        def checkpoint_mount(j):
            return [m for m in j["spec"]["template"]["spec"]["containers"][0]["volumeMounts"]
                    if "subPathExpr" in m]
        self.assertEqual(checkpoint_mount(job), checkpoint_mount(migrate))
        # Without a claim there is no checkpoint to start from.
        r = run_render(MINIMAL, "--job", "catch-up")
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("--job catch-up needs checkpoint_claim", r.stderr)

    def test_failure_policy_by_exit_status(self):
        # Disruptions never count; quarnelverify's status 1 (differences
        # found) fails its index at once, as another try finds them again;
        # quarnelmigrate's 1 includes outages, which a retry resumes.
        for job_kind, fail_index in (("migrate", False), ("catch-up", False), ("verify", True)):
            with self.subTest(job_kind):
                _, _, job = render(FULL, "--job", job_kind)
                rules = job["spec"]["podFailurePolicy"]["rules"]
                self.assertEqual(rules[0], {"action": "Ignore", "onPodConditions": [
                    {"type": "DisruptionTarget", "status": "True"}]})
                fail = [r for r in rules if r["action"] == "FailIndex"]
                if not fail_index:
                    self.assertEqual(fail, [])
                    continue
                self.assertEqual(fail, [{"action": "FailIndex", "onExitCodes": {
                    "containerName": job["spec"]["template"]["spec"]["containers"][0]["name"],
                    "operator": "In", "values": [1]}}])
                self.assertEqual(rules.index(fail[0]), len(rules) - 1, "a disruption must be ignored first")

    def test_missing_checkpoint_claim_is_warned_of(self):
        r = run_render(MINIMAL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("no checkpoint_claim: a retried pod copies its whole share again", r.stderr)
        for settings, args in ((FULL, ()), (MINIMAL, ("--job", "verify"))):
            r = run_render(settings, *args)
            self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_sizes_and_rates_as_the_programs_read_them(self):
        cases = [("max_write_rate", v, ok) for v, ok in (
            ("50MB", True), ("800kB", True), ("2MiB", True), ("1GB/s", True), ("1 kB", True), ("10", True),
            ("1.5kB", True), ("50mb", True), ("2 MiB/s", True), (".5kB", True), ("0", True),
            ("0.5", False), ("1.0001kB", False), ("5 MBps", False), ("-1MB", False), ("1EB", False))]
        cases += [("max_reply_size", v, ok) for v, ok in (
            ("2GiB", True), ("512mib", True), ("1.5GiB", True), ("100MB", True), (".5GiB", True), ("0", False),
            ("1.5B", False),
            ("1PB", False), ("GiB", False))]
        cases += [("retry_backoff", v, ok) for v, ok in (
            ("1", True), ("2.5", True), ("100", True), ("0.5", False), ("101", False), ("1e1", False))]
        # The checkers themselves, in this process: a render each would take
        # most of the test's time.
        loader = importlib.machinery.SourceFileLoader("render", RENDER)
        module = importlib.util.module_from_spec(importlib.util.spec_from_loader("render", loader))
        loader.exec_module(module)
        for key, value, ok in cases:
            with self.subTest(f"{key} = {value}"):
                check = module.KEYS[key][1]
                if ok:
                    check(value)
                else:
                    self.assertRaises(module.SettingsError, check, value)

    def test_the_programs_take_every_option_they_are_given(self):
        # Each Job's command line, run by the built program against a closed
        # loopback port: it must get past its options to the source's address
        # (an option it refused would fail every pod of the Job).
        programs = {"quarnelmigrate": os.environ.get("QUARNELMIGRATE"),
                    "quarnelverify": os.environ.get("QUARNELVERIFY")}
        if not all(programs.values()):
            self.skipTest("QUARNELMIGRATE and QUARNELVERIFY name the built programs")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = f"http://127.0.0.1:{s.getsockname()[1]}"
        settings = "\n".join(line for line in FULL.splitlines() if "_file" not in line and "tls" not in line)
        settings = re.sub(r"^(src|dest|metrics_push) = .*$", lambda m: f"{m.group(1)} = {closed}", settings,
                          flags=re.M)
        settings += "\noverlap = 2m\nrepeat_until = 30s\n"
        for job_kind in ("migrate", "catch-up", "verify"):
            with self.subTest(job_kind):
                _, cm, job = render(settings, "--job", job_kind)
                args, _ = argv(cm, job, 2)
                self.assertIn("--read-attempts", args)
                r = subprocess.run([programs[args[0]], *args[1:]], capture_output=True, text=True, timeout=60)
                self.assertIn(f"ERROR: failed to connect to source {closed}\n", r.stderr)
                self.assertNotEqual(r.returncode, 0)

    def test_timeout_within_what_the_programs_accept(self):
        cases = [("0", None), ("5m", None), ("300s", None), ("4m59.999999999s", None),
                 ("5m0.1ns", None),  # a fraction of a nanosecond is cut off
                 ("5m1s", "must be at most 5m"), ("300001ms", "must be at most 5m"), ("1h", "must be at most 5m"),
                 ("1h-", "must be a duration")]
        for timeout, message in cases:
            with self.subTest(timeout):
                r = run_render(MINIMAL.replace("timeout =", f"timeout = {timeout}"))
                if message is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual(r.returncode, 2, r.stdout)
                    self.assertIn(f"timeout {message}", r.stderr)

    def test_values_cannot_change_the_document(self):
        # Quotes, comment marks and $(...) in a value stay inside that value.
        odd = 'http://old:8112/a"b#c:$(PROC_NUM)\'d'
        text, cm, job = render(MINIMAL.replace("src = http://old:8112", f"src = {odd}"))
        self.assertEqual(cm["data"]["SRC"], odd)
        args, _ = argv(cm, job, 1)
        self.assertEqual(args[1:3], ["--src", odd])

    def test_bad_settings_are_refused(self):
        cases = [
            ("shares missing", MINIMAL.replace("shares = 3\n", ""), "missing shares"),
            ("shares zero", MINIMAL.replace("shares = 3", "shares = 0"), "shares"),
            ("shares not a number", MINIMAL.replace("shares = 3", "shares = 3; rm -rf /"), "shares"),
            ("unknown key", MINIMAL + "parallelism = 4\n", "unknown setting 'parallelism'"),
            ("set twice", MINIMAL + "shares = 4\n", "shares is set twice"),
            ("not a URL", MINIMAL.replace("http://new:8112", "new:8112"), "dest"),
            ("space in URL", MINIMAL.replace("http://new:8112", "http://new:8112 --dry-run"), "dest"),
            ("URL without a host", MINIMAL.replace("http://new:8112", "http://:8112"), "dest"),
            ("URL with a bad port", MINIMAL.replace("http://new:8112", "http://new:81120"), "dest"),
            ("push URL not http", MINIMAL + "metrics_push = ftp://gw:21\n", "metrics_push"),
            ("push URL with a query", MINIMAL + "metrics_push = http://gw:9091/?job=x\n", "metrics_push"),
            ("TLS file without secret", MINIMAL + "src_ca_file = ca.pem\n", "tls_secret"),
            ("TLS key name with a path", MINIMAL + "tls_secret = t\nsrc_ca_file = ../ca.pem\n", "src_ca_file"),
            ("TLS key name ..", MINIMAL + "tls_secret = t\nsrc_ca_file = ..\n", "src_ca_file"),
            ("certificate without key", MINIMAL + "tls_secret = t\ndest_cert_file = c.pem\n", "go together"),
            ("bad name", MINIMAL + "name = Move_1\n", "name"),
            ("bad duration", MINIMAL.replace("timeout =", "timeout = soon"), "timeout"),
            # What the programs refuse at start, so that no pod fails on it.
            ("account above 32 bits", MINIMAL.replace("src_id = 7", "src_id = 4294967296"), "src_id"),
            ("TLS file for an http:// cluster", MINIMAL + "tls_secret = t\ndest_ca_file = ca.pem\n",
             "dest_ca_file need an https:// dest"),
            ("repeat_until zero", MINIMAL + "repeat_until = 0s\n", "repeat_until"),
            ("no attempts", MINIMAL + "read_attempts = 0\n", "read_attempts"),
            ("flag not true or false", MINIMAL + "reuse_connections = yes\n", "reuse_connections"),
            ("push interval without push", MINIMAL + "metrics_push_interval = 1m\n", "needs metrics_push"),
            ("verify end before start", MINIMAL + "start_ts = 20\nverify_end_ts = 10\n", "before start_ts"),
        ]
        for what, settings, message in cases:
            with self.subTest(what):
                r = run_render(settings)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertEqual(r.stdout, "")
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    RENDER = sys.argv.pop(1)
    unittest.main()
