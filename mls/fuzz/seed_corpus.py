#!/usr/bin/env python3
"""Writes the MLSMessage encodings of the MLS test vectors as fuzzer seeds.

Usage: seed_corpus.py VECTOR_DIR OUT_DIR
"""
import json
import os
import sys

FIELDS = {
    "messages.json": ["mls_welcome", "mls_group_info", "mls_key_package", "ratchet_tree",
                      "group_secrets", "public_message_application", "public_message_proposal",
                      "public_message_commit", "private_message"],
    "message-protection.json": ["proposal_pub", "proposal_priv", "commit_pub", "commit_priv",
                                "application_priv"],
    "welcome.json": ["key_package", "welcome"],
}


def main():
    vectors, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    count = 0
    for name, fields in FIELDS.items():
        with open(os.path.join(vectors, name)) as f:
            cases = json.load(f)
        for i, case in enumerate(cases):
            for field in fields:
                with open(os.path.join(out, f"{name[:-5]}-{i}-{field}"), "wb") as seed:
                    seed.write(bytes.fromhex(case[field]))
                count += 1
    print(f"{count} seeds in {out}")


if __name__ == "__main__":
    main()
