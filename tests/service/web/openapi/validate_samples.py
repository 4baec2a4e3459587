"""Checks the hub's JSON against the API document's schemas with a JSON Schema validator.

Usage: validate_samples.py <openapi_samples program>. The program prints the document and a list
of cases {name, schema (a JSON pointer into the document), instance, valid}.
"""
import json
import subprocess
import sys

import jsonschema

samples = json.loads(subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout)
document = samples["document"]
passed = failed = 0
for case in samples["cases"]:
    # The document is the root, so that "#/components/schemas/..." references resolve in it.
    root = dict(document)
    root["$ref"] = case["schema"]
    validator = jsonschema.Draft202012Validator(root)
    errors = [error.message for error in validator.iter_errors(case["instance"])]
    if (not errors) == case["valid"]:
        passed += 1
    else:
        failed += 1
        expected = "valid" if case["valid"] else "invalid"
        print(f"FAIL {case['name']}: expected {expected} under {case['schema']}; errors: {errors}")
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed or not passed else 0)
