#!/usr/bin/env python3
"""macOS packaging, checked where it can be without a Mac: the host's entitlements file as the
build writes it, and the signing script's commands (--dry-run) and refusals.

    python3 tests/packaging/macos_packaging_test.py   (CMAKE_COMMAND names cmake; default: cmake)
"""

import os
import plistlib
import shlex
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
SIGN = ROOT / "scripts" / "sign-macos.sh"
IDENTITY = "Developer ID Application: Pellatin (ABCDE12345)"


def write_entitlements(group, output):
    return subprocess.run(
        [CMAKE, f"-DKESTO_MACOS_APP_GROUP={group}", f"-DOUTPUT={output}", "-P",
         str(ROOT / "cmake" / "MacOSEntitlements.cmake")],
        capture_output=True, text=True)


class HostEntitlements(unittest.TestCase):
    def test_the_group_is_the_one_entitlement_in_a_plain_xml_property_list(self):
        with tempfile.TemporaryDirectory() as tmp:
            for group in ["ABCDE12345.com.pellatin.kesto", "Z9Y8X7W6V5.kesto-test.a1"]:
                with self.subTest(group=group):
                    output = Path(tmp) / "KestoHost.entitlements"
                    result = write_entitlements(group, output)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    data = output.read_bytes()
                    # What codesign and the notary service accept: XML, LF, no comment, no BOM.
                    self.assertTrue(data.startswith(b"<?xml"), data[:20])
                    self.assertNotIn(b"\r", data)
                    self.assertNotIn(b"<!--", data)
                    self.assertEqual(plistlib.loads(data, fmt=plistlib.FMT_XML),
                                     {"com.apple.security.application-groups": [group]})

    def test_what_is_no_group_identifier_fails_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            for group in ["", "a b", "a<b>", ".ABCDE12345", "ABCDE12345.x&y", "ABCDE12345/../x"]:
                with self.subTest(group=group):
                    output = Path(tmp) / "KestoHost.entitlements"
                    result = write_entitlements(group, output)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn("is not an application group identifier", " ".join(result.stderr.split()))
                    self.assertFalse(output.exists())

    def test_an_ios_style_group_is_written_with_a_warning(self):
        with tempfile.TemporaryDirectory() as tmp:
            output = Path(tmp) / "KestoHost.entitlements"
            result = write_entitlements("group.com.pellatin.kesto", output)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("provisioning profile", " ".join(result.stderr.split()))
            self.assertTrue(output.exists())


class SignScript(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tmp)
        self.app = self.tmp / "build" / "Kesto.app"
        (self.app / "Contents" / "MacOS").mkdir(parents=True)
        (self.app / "Contents" / "Info.plist").write_text("<plist/>")
        self.host = self.tmp / "KestoHost"
        self.host.write_text("#!/bin/sh\n")
        self.host.chmod(0o755)
        self.host_entitlements = self.tmp / "KestoHost.entitlements"
        self.app_entitlements = self.tmp / "Kesto.entitlements"
        for file in (self.host_entitlements, self.app_entitlements):
            file.write_text("<plist/>")
        self.env = dict(os.environ, HOME=str(self.tmp / "home"), TMPDIR=str(self.tmp))
        (self.tmp / "home").mkdir()

    def arguments(self, app=None, **overrides):
        options = {
            "--app": str(app or self.app), "--host": str(self.host),
            "--host-entitlements": str(self.host_entitlements),
            "--app-entitlements": str(self.app_entitlements),
            "--identity": IDENTITY, "--notary-profile": "kesto-notary",
        }
        options.update(overrides)
        arguments = []
        for name, value in options.items():
            if value is not None:
                arguments += [name, value]
        return arguments

    def sign(self, arguments):
        return subprocess.run(["bash", str(SIGN), *arguments], capture_output=True, text=True,
                              env=self.env)

    def test_dry_run_embeds_signs_the_host_then_the_bundle_then_notarizes_and_staples(self):
        result = self.sign(self.arguments() + ["--dry-run"])
        self.assertEqual(result.returncode, 0, result.stderr)
        commands = [shlex.split(line) for line in result.stdout.splitlines()]
        embedded = str(self.app / "Contents" / "MacOS" / "KestoHost")
        archive = str(self.tmp / "kesto-notarize" / "Kesto.zip")
        self.assertEqual(commands, [
            ["ditto", str(self.host), embedded],
            ["codesign", "--force", "--sign", IDENTITY, "--options", "runtime", "--timestamp",
             "--identifier", "com.pellatin.kesto.KestoHost",
             "--entitlements", str(self.host_entitlements), embedded],
            ["codesign", "--force", "--sign", IDENTITY, "--options", "runtime", "--timestamp",
             "--entitlements", str(self.app_entitlements), str(self.app)],
            ["codesign", "--verify", "--strict", "--deep", "--verbose=2", str(self.app)],
            ["ditto", "-c", "-k", "--keepParent", str(self.app), archive],
            ["xcrun", "notarytool", "submit", archive, "--keychain-profile", "kesto-notary", "--wait"],
            ["xcrun", "stapler", "staple", str(self.app)],
            ["xcrun", "stapler", "validate", str(self.app)],
            ["spctl", "--assess", "--type", "execute", "--verbose=2", str(self.app)],
        ])
        # Only verification goes deep; a dry run changes nothing.
        self.assertFalse(any("--deep" in c for c in commands if "--sign" in c))
        self.assertFalse(Path(embedded).exists())

    def test_a_host_the_build_embedded_is_signed_in_place(self):
        embedded = self.app / "Contents" / "MacOS" / "KestoHost"
        embedded.write_text("#!/bin/sh\n")
        result = self.sign(self.arguments(**{"--host": None, "--host-entitlements": None}) + ["--dry-run"])
        self.assertEqual(result.returncode, 0, result.stderr)
        commands = [shlex.split(line) for line in result.stdout.splitlines()]
        self.assertEqual(commands[0][0], "codesign")
        self.assertEqual(commands[0][-1], str(embedded))
        self.assertNotIn("--entitlements", commands[0])

    def test_refusals(self):
        installed = self.tmp / "home" / "Applications" / "Kesto.app"
        (installed / "Contents").mkdir(parents=True)
        (installed / "Contents" / "Info.plist").write_text("<plist/>")
        stapled = self.tmp / "stapled" / "Kesto.app"
        (stapled / "Contents").mkdir(parents=True)
        (stapled / "Contents" / "Info.plist").write_text("<plist/>")
        (stapled / "Contents" / "CodeResources").write_text("ticket")
        not_a_bundle = self.tmp / "Kesto.app"
        not_a_bundle.mkdir()
        cases = [
            ("installed bundle", self.arguments(app=installed), "installed application"),
            ("stapled bundle", self.arguments(app=stapled), "notarization ticket already"),
            ("no Info.plist", self.arguments(app=not_a_bundle), "no Contents/Info.plist"),
            ("not .app", self.arguments(app=self.tmp), "not an application bundle"),
            ("no identity", self.arguments(**{"--identity": None}), "--identity is missing"),
            ("ad-hoc identity", self.arguments(**{"--identity": "-"}), "ad-hoc"),
            ("no notary profile", self.arguments(**{"--notary-profile": None}), "--notary-profile is missing"),
            ("no app entitlements", self.arguments(**{"--app-entitlements": None}), "--app-entitlements is missing"),
            ("missing entitlements file", self.arguments(**{"--host-entitlements": str(self.tmp / "none")}),
             "no entitlements file"),
            ("missing host", self.arguments(**{"--host": str(self.tmp / "none")}), "no executable host"),
            ("nothing embedded", self.arguments(**{"--host": None}), "name the host to embed"),
            ("--deep", self.arguments() + ["--deep"], "unknown option '--deep'"),
            ("option without value", self.arguments() + ["--identity"], "--identity needs a value"),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                result = self.sign(["--dry-run"] + arguments)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_without_full_xcode_nothing_is_signed(self):
        # Stand-ins for a Mac with only the Command Line Tools: xcrun finds notarytool, not stapler.
        tools = self.tmp / "tools"
        tools.mkdir()
        calls = self.tmp / "calls"
        for name in ("codesign", "ditto", "spctl"):
            (tools / name).write_text(f"#!/bin/sh\necho {name} \"$@\" >> '{calls}'\n")
        (tools / "xcrun").write_text(
            f"#!/bin/sh\necho xcrun \"$@\" >> '{calls}'\n"
            '[ "$1" = --find ] && [ "$2" = notarytool ] && { echo /usr/bin/notarytool; exit 0; }\n'
            "echo \"xcrun: error: unable to find utility \\\"$2\\\"\" >&2\nexit 72\n")
        for tool in tools.iterdir():
            tool.chmod(0o755)
        self.env["PATH"] = f"{tools}:/usr/bin:/bin"
        result = self.sign(self.arguments())
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("xcrun cannot find stapler: signing needs full Xcode", result.stderr)
        self.assertEqual(calls.read_text().splitlines(), ["xcrun --find notarytool", "xcrun --find stapler"])
        self.assertFalse((self.app / "Contents" / "MacOS" / "KestoHost").exists())

    def test_the_script_is_clean_for_bash_and_shellcheck(self):
        subprocess.run(["bash", "-n", str(SIGN)], check=True)
        shellcheck = shutil.which("shellcheck")
        if not shellcheck:
            self.skipTest("shellcheck not installed")
        result = subprocess.run([shellcheck, str(SIGN), str(ROOT / "scripts" / "cross-macos.sh")],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
