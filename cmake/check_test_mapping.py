"""Fails when a CTest test of the build lacks a label of the project's list or the skip status, or
shares its name with another.

A test that lacks the status reports a run that tested nothing (a missing test bed, a table whose
rows all skipped) as passed; one without a label is left out of `ctest -L`. Every test gets both
through kestrino_add_test or kestrino_label_tests (cmake/KestrinoTest.cmake).

Usage: check_test_mapping.py <ctest> <build folder> <skip status> <label>...
"""
import json
import subprocess
import sys

ctest, build, skipped_status, labels = sys.argv[1], sys.argv[2], int(sys.argv[3]), set(sys.argv[4:])
listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"], check=True, capture_output=True,
                         text=True).stdout
faults = []
tests = json.loads(listing)["tests"]
names = [test["name"] for test in tests]
faults += [f"{name}: more than one test of this name" for name in sorted(set(names)) if names.count(name) > 1]
for test in tests:
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    name = test["name"]
    own = properties.get("LABELS", [])
    if len(own) != 1 or own[0] not in labels:
        faults.append(f"{name}: labels {own}, not one of {sorted(labels)}")
    if properties.get("SKIP_RETURN_CODE") != skipped_status:
        faults.append(f"{name}: no SKIP_RETURN_CODE {skipped_status}")
    # CTest lets a matching skip expression win over a failure, so one hides a crash after a skip.
    if "SKIP_REGULAR_EXPRESSION" in properties:
        faults.append(f"{name}: SKIP_REGULAR_EXPRESSION would report a failing run as skipped")
for fault in faults:
    print("FAIL " + fault)
print(f"{len(tests)} tests, {len(faults)} faults")
sys.exit(1 if faults or not tests else 0)
