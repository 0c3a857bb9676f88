// Checks every manifest deploy/render writes against the Kubernetes API
// schema (kubernetes-models, pinned in deploy/package.json), the way an API
// server would read them: each field of the right type, and no field the API
// does not know.
//   node schema_test.js <deploy/render> <python3>
// NODE_PATH must name deploy/node_modules (scripts/install-deps fills it).
"use strict";

const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const test = require("node:test");

const { ConfigMap } = require("kubernetes-models/v1/ConfigMap");
const { Job } = require("kubernetes-models/batch/v1/Job");

const [render, python] = process.argv.slice(2);
const deployDir = path.dirname(render);
const MODELS = { ConfigMap, Job };

// Settings rendered: the example as shipped, the fewest keys, and every
// optional setting, alone and all together.
const MINIMAL = `image = quarnelmigrate:test
src = https://old:8112
src_id = 7
dest = https://new:8112
shares = 3
`;
const OPTIONAL = {
  names: "name = move-1234\nnamespace = metrics\n",
  dest_id: "dest_id = 99\n",
  timeout: "timeout = 5m\n",
  concurrency: "concurrency = 16\n",
  retries: "retries = 0\n",
  resources: "cpu = 500m\nmemory = 1.5Gi\nmemory_limit = 8Gi\n",
  pull_policy: "image_pull_policy = Always\n",
  tls_ca: "tls_secret = cluster-tls\nsrc_ca_file = old-ca.pem\ndest_ca_file = new-ca.pem\n",
  tls_client: "tls_secret = cluster-tls\nsrc_cert_file = c.pem\nsrc_key_file = c.key\n" +
    "dest_cert_file = d.pem\ndest_key_file = d.key\n",
  checkpoint: "checkpoint_claim = migration-checkpoints\n",
  catch_up: "checkpoint_claim = migration-checkpoints\noverlap = 2m\nrepeat_until = 30s\n",
  metrics_push: "metrics_push = https://pushgateway.monitoring:9091/prefix\nmetrics_push_interval = 30s\n",
  window: "start_ts = 1600000000\nverify_end_ts = 1700000000\n",
  transfer: "max_reply_size = 2GiB\nreuse_connections = true\nmax_write_rate = 50MB\nprogress = true\n",
  retry_options: "read_attempts = 12\nwrite_attempts = 30\nread_retry_wait = 5s\nwrite_retry_wait = 20s\n" +
    "retry_backoff = 1.5\nmax_retry_wait = 2m\n",
};
const ALL = MINIMAL + Object.entries(OPTIONAL).filter(([what]) => what !== "catch_up").map(([, v]) => v).join("")
  .replace("tls_secret = cluster-tls\nsrc_cert", "src_cert") + "overlap = 2m\nrepeat_until = 30s\n";

function settingsCases() {
  const cases = [["example", fs.readFileSync(path.join(deployDir, "job.conf.example"), "utf8")],
                 ["minimal", MINIMAL], ["every setting", ALL]];
  for (const [what, lines] of Object.entries(OPTIONAL)) cases.push([what, MINIMAL + lines]);
  return cases;
}

// Every case rendered for both Jobs by deploy/render's own command line, in
// one Python process (one for each would take most of the test's time), and
// read back by a YAML reader, as kubectl reads the manifests.
const RENDER_ALL = `
import contextlib, importlib.machinery, importlib.util, io, json, sys, yaml
loader = importlib.machinery.SourceFileLoader("render", sys.argv[1])
spec = importlib.util.spec_from_loader("render", loader)
render = importlib.util.module_from_spec(spec)
loader.exec_module(render)
out = []
for args in json.load(sys.stdin):
    sys.argv = ["render", *args]
    text, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(text), contextlib.redirect_stderr(err):
        status = render.main()
    if status != 0:
        sys.exit(f"render {' '.join(args)}: {err.getvalue()}")
    out.append([d for d in yaml.safe_load_all(text.getvalue()) if d is not None])
print(json.dumps(out))
`;

function renderAll() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "schema-test-"));
  try {
    const calls = [];
    const names = [];
    for (const [what, settings] of settingsCases()) {
      const file = path.join(dir, `${names.length}.conf`);
      fs.writeFileSync(file, settings);
      // A catch-up pass starts from the checkpoints: only settings with a claim render one.
      const jobs = /^checkpoint_claim = \S/m.test(settings) ? ["migrate", "catch-up", "verify"] : ["migrate", "verify"];
      for (const job of jobs) {
        calls.push(["--job", job, file]);
        names.push(`${what}, ${job}`);
      }
    }
    const json = execFileSync(python, ["-c", RENDER_ALL, render],
      { input: JSON.stringify(calls), encoding: "utf8" });
    return JSON.parse(json).map((docs, i) => [names[i], docs]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The schema's own check: the field paths it reports.
function modelOf(doc) {
  assert.ok(MODELS[doc.kind], `no model for kind ${doc.kind}`);
  return MODELS[doc.kind];
}

function schemaErrors(doc, Model = modelOf(doc)) {
  try {
    new Model(doc).validate();
    return [];
  } catch (e) {
    if (!Array.isArray(e.errors)) throw e;
    return e.errors.map((err) => `${err.instancePath} ${err.message}`);
  }
}

// kubernetes-models' validate() lets fields the API does not know through
// (an API server drops them, or refuses them with strict field validation),
// so each field is checked here: it is known when the schema looks at it,
// that is when a value of another type, put in its place, is refused at its
// path (true is refused by every type but boolean, 0 by boolean). Map entries
// (labels, ConfigMap data) are checked as values of the map, so any key
// passes there.
const PROBES = [true, 0];

function pointer(parts) {
  return parts.map((p) => "/" + String(p).replace(/~/g, "~0").replace(/\//g, "~1")).join("");
}

function isKnown(doc, at, key) {
  const where = pointer([...at, key]);
  return PROBES.some((value) => {
    const probe = structuredClone(doc);
    let parent = probe;
    for (const p of at) parent = parent[p];
    parent[key] = value;
    return schemaErrors(probe, modelOf(doc)).some((e) => e.startsWith(where + " "));
  });
}

function unknownFields(doc) {
  const unknown = [];
  const walk = (node, at) => {
    if (Array.isArray(node)) {
      node.forEach((item, i) => walk(item, [...at, i]));
    } else if (node !== null && typeof node === "object") {
      for (const key of Object.keys(node)) {
        if (!isKnown(doc, at, key)) unknown.push(pointer([...at, key]));
        walk(node[key], [...at, key]);
      }
    }
  };
  walk(doc, []);
  return unknown;
}

function check(doc) {
  return [...schemaErrors(doc), ...unknownFields(doc).map((p) => `${p} is not a field of ${doc.kind}`)];
}

const rendered = renderAll();

test("every rendered manifest passes the schema", () => {
  for (const [what, docs] of rendered) {
    assert.deepStrictEqual(docs.map((d) => d.kind), ["ConfigMap", "Job"], what);
    for (const doc of docs) assert.deepStrictEqual(check(doc), [], `${what}: ${doc.kind}`);
  }
});

test("the optional settings reach the fields they are checked in", () => {
  const all = rendered.find(([what]) => what === "every setting, migrate")[1][1];
  const pod = all.spec.template.spec;
  const volumes = pod.volumes.map((v) => Object.keys(v).filter((k) => k !== "name")[0]);
  assert.deepStrictEqual(volumes.sort(), ["emptyDir", "persistentVolumeClaim", "secret"]);
  assert.strictEqual(all.spec.backoffLimitPerIndex, 0);
  assert.strictEqual(pod.containers[0].imagePullPolicy, "Always");
  const verify = rendered.find(([what]) => what === "every setting, verify")[1][1];
  assert.deepStrictEqual(verify.spec.podFailurePolicy.rules.map((r) => r.action), ["Ignore", "FailIndex"]);
});

test("a wrong type and an unknown field are caught", () => {
  const job = rendered[0][1][1];
  const cases = [
    ["backoffLimitPerIndex as text", (j) => { j.spec.backoffLimitPerIndex = "x"; },
      "/spec/backoffLimitPerIndex must be integer"],
    ["env value as a number", (j) => { j.spec.template.spec.containers[0].env[0].value = 1; },
      "/spec/template/spec/containers/0/env/0/value must be string"],
    ["runAsUser as text", (j) => { j.spec.template.spec.securityContext.runAsUser = "10001"; },
      "/spec/template/spec/securityContext/runAsUser must be integer"],
    ["unknown field in the Job spec", (j) => { j.spec.backoffLimitPerShard = 3; },
      "/spec/backoffLimitPerShard is not a field of Job"],
    ["misspelt field deep in the pod", (j) => { j.spec.template.spec.containers[0].volumeMount = []; },
      "/spec/template/spec/containers/0/volumeMount is not a field of Job"],
    ["field at the wrong level", (j) => { j.spec.template.restartPolicy = "Never"; },
      "/spec/template/restartPolicy is not a field of Job"],
  ];
  for (const [what, change, want] of cases) {
    const bad = structuredClone(job);
    change(bad);
    assert.ok(check(bad).includes(want), `${what}: ${JSON.stringify(check(bad))}`);
  }
  const cm = structuredClone(rendered[0][1][0]);
  cm.data.SRC = 8112;
  cm.immutable = "yes";
  cm.spec = {};
  assert.deepStrictEqual(check(cm).sort(),
    ["/data/SRC must be string", "/immutable must be boolean", "/spec is not a field of ConfigMap"]);
});
