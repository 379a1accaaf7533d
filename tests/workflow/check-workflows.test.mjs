// The workflow check fails on what it is there to catch: node --test tests/workflow/*.test.mjs
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const root = join(here, "..", "..");

// A copy of the README and the workflows, changed by `edit`, checked by the real script.
function check(edit) {
  const copy = mkdtempSync(join(tmpdir(), "kesto-workflows-"));
  try {
    cpSync(join(root, "README.md"), join(copy, "README.md"));
    cpSync(join(root, ".github"), join(copy, ".github"), { recursive: true });
    const change = (file, from, to) => {
      const path = join(copy, file);
      const text = readFileSync(path, "utf8");
      assert.ok(text.includes(from), `${file} holds ${from}`);
      writeFileSync(path, text.split(from).join(to));
    };
    edit(change);
    return spawnSync(process.execPath, [join(here, "check-workflows.mjs"), copy], { encoding: "utf8" });
  } finally {
    rmSync(copy, { recursive: true, force: true });
  }
}

test("the repository's own workflows pass", () => {
  const result = check(() => {});
  assert.equal(result.status, 0, result.stderr);
});

test("each kind of fault fails the check with its reason", () => {
  const ci = ".github/workflows/ci.yml";
  const cases = [
    ["a README command the job does not run", (c) => c("README.md", "brew install cmake ninja", "brew install cmake ccache ninja"),
     "not the README's"],
    ["a job step the README does not name", (c) => c(ci, "      - name: Build and test\n", "      - run: make\n      - name: Build and test\n"),
     "not the README's"],
    ["a command split over two lines in the README", (c) => c("README.md", "cmake --preset macos && cmake --build --preset macos && ctest --preset macos",
     "cmake --preset macos && \\\n   cmake --build --preset macos && ctest --preset macos"), null],
    ["no block marked for CI", (c) => c("README.md", "<!-- ci: macos -->", "<!-- -->"), "no block in the macOS section"],
    ["a mark without a block", (c) => c("README.md", "<!-- ci: macos -->\n   ```sh\n   brew", "<!-- ci: macos -->\n   brew"), "not followed by a sh block"],
    ["an unknown runner label", (c) => c(ci, "runs-on: macos-15", "runs-on: macos-99"), 'label "macos-99" is unknown'],
    ["an expression actionlint rejects", (c) => c(ci, "run: scripts/test.sh", "run: scripts/test.sh ${{ matrix.os }}"), "[expression]"],
    ["a job that needs a missing job", (c) => c(ci, "    runs-on: macos-15\n", "    runs-on: macos-15\n    needs: docs\n"), "[job-needs]"],
  ];
  for (const [name, edit, reason] of cases) {
    const result = check(edit);
    if (reason === null) {
      assert.equal(result.status, 0, `${name}: ${result.stderr}`);
    } else {
      assert.equal(result.status, 1, `${name}: passed`);
      assert.ok(result.stderr.includes(reason), `${name}: ${result.stderr}`);
    }
  }
});
