#!/usr/bin/env python3
"""The module ladder check catches an upward include and a circle of units,
and passes a tree that keeps the ladder."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "check-layers")


def run(files):
    """Runs the check on a tree of `files` (path: text), removed afterwards."""
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        out = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
    return out.returncode, out.stdout


CLEAN = {
    "base/error.h": "#pragma once\n",
    "wire/plix.h": '#include "base/error.h"\n',
    "drovelkit/client.h": '#include "wire/plix.h"\n',
    "drovelkit/client.cpp": '#include "drovelkit/client.h"\n#include "drovelkit/raw.h"\n',
    "drovelkit/raw.h": '#include "base/error.h"\n',
    "drovelkit/raw.cpp": '#include "drovelkit/raw.h"\n',
    "drovelkit/tls_test.cpp": '#include "tests/tls_certs.h"\n#include "drovelkit/client.h"\n',
    "libdrovel/include/drovel/nnt.h": "",
    "engine/plan.cpp": '#include "drovelkit/client.h"\n#include "drovel/nnt.h"\n',
    "migrate/rollup.cpp": '#include "engine/plan.h"\n',
    "verify/verify.cpp": '#include "engine/plan.h"\n',
    "sim/cluster_test.cpp": '#include "engine/nnt.h"\n',
    "sim/node.cpp": '#include "sim/node.h"\n#include "sim/handlers.h"\n',
    "sim/node.h": "",
    "sim/handlers.h": "",
    "sim/handlers_raw.cpp": '#include "sim/handlers.h"\n',
    "cmd/quarnelmigrate/main.cpp": '#include "migrate/rollup.h"\n#include "sim/node.h"\n',
}


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual((code, out), (0, ""))

    def test_upward_includes_are_named(self):
        cases = [
            ("wire/plix.cpp", '#include "drovelkit/client.h"\n', "wire may not include drovelkit"),
            ("drovelkit/raw.cpp", '#include "engine/plan.h"\n', "drovelkit may not include engine"),
            ("sim/node.cpp", '#include "engine/plan.h"\n', "sim may not include engine"),
            ("sim/cluster_test.cpp", '#include "migrate/rollup.h"\n', "sim may not include migrate"),
            ("base/error.cpp", '#include "drovel/nnt.h"\n', "base may not include libdrovel"),
            ("engine/plan.cpp", '#include "tests/tls_certs.h"\n', "engine may not include tests"),
            ("engine/plan.cpp", '#include "migrate/rollup.h"\n', "engine may not include migrate"),
            ("verify/verify.cpp", '#include "migrate/rollup.h"\n', "verify may not include migrate"),
            ("verify/verify_test.cpp", '#include "migrate/rollup.h"\n', "verify may not include migrate"),
            ("migrate/rollup.cpp", '#include "verify/verify.h"\n', "migrate may not include verify"),
        ]
        for rel, text, want in cases:
            with self.subTest(rel=rel, text=text):
                files = dict(CLEAN)
                files[rel] = text
                code, out = run(files)
                self.assertEqual(code, 1)
                self.assertIn(f"{rel}: includes", out)
                self.assertIn(want, out)

    def test_units_including_each_other_are_named(self):
        files = dict(CLEAN)
        # handlers_raw.cpp belongs to handlers.h, which node.cpp includes.
        files["sim/handlers_raw.cpp"] = '#include "sim/handlers.h"\n#include "sim/node.h"\n'
        code, out = run(files)
        self.assertEqual(code, 1)
        self.assertIn("units include each other: sim/handlers <-> sim/node", out)

    def test_a_longer_circle_through_a_header_is_found(self):
        files = dict(CLEAN)
        files["drovelkit/raw.h"] = '#include "drovelkit/reply.h"\n'
        files["drovelkit/reply.h"] = '#include "drovelkit/client.h"\n'
        code, out = run(files)
        self.assertEqual(code, 1)
        self.assertIn("drovelkit/client <-> drovelkit/raw <-> drovelkit/reply", out)


if __name__ == "__main__":
    unittest.main()
