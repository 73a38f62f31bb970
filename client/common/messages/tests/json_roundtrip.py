#!/usr/bin/env python3
"""Random JSON documents for the reader's round-trip test.

gen N SEED         prints N documents, one per line
check ORIG OURS    exits 0 when every line of OURS reads back equal to the same line of ORIG,
                   with integers and floats kept apart
"""
import json
import math
import random
import sys


def rand_string(r):
    pool = ['a', 'Z', ' ', '"', '\\', '/', '\n', '\t', '\x00', '\x1f', '\x7f', 'é', '€', '😀',
            '\u2028', '\ud7ff', '\ue000', '\U0010ffff', 'key', '0']
    return ''.join(r.choice(pool) for _ in range(r.randint(0, 8)))


def rand_float(r):
    kind = r.randint(0, 6)
    if kind == 0:
        return r.uniform(-1e6, 1e6)
    if kind == 1:
        return float(r.randint(-10**6, 10**6))
    if kind == 2:
        return r.choice([0.0, -0.0, 1e20, 1e-7, 5e-324, 1.7976931348623157e308, 0.1, 30.0, 1e16, 1e15])
    if kind == 3:
        return math.ldexp(r.random(), r.randint(-1074, 1023)) * r.choice([1, -1])
    return r.uniform(-1, 1) * 10 ** r.randint(-30, 30)


def rand_value(r, depth):
    kind = r.randint(0, 9 if depth < 6 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return r.choice([True, False])
    if kind == 2:
        return r.randint(0, 2**64 - 1)
    if kind == 3:
        return r.randint(-2**63, 2**63 - 1)
    if kind == 4:
        return rand_float(r)
    if kind in (5, 6):
        return rand_string(r)
    if kind in (7, 8):
        return [rand_value(r, depth + 1) for _ in range(r.randint(0, 5))]
    return {rand_string(r): rand_value(r, depth + 1) for _ in range(r.randint(0, 5))}


def strict_equal(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(strict_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(strict_equal(a[k], b[k]) for k in a)
    return a == b


def main():
    if sys.argv[1] == 'gen':
        r = random.Random(int(sys.argv[3]))
        for _ in range(int(sys.argv[2])):
            indent = r.choice([None, None, 2])
            text = json.dumps(rand_value(r, 0), ensure_ascii=r.choice([True, False]), allow_nan=False,
                              indent=indent)
            sys.stdout.write(json.dumps(text) + '\n')  # one line per document, the text quoted
        return 0
    with open(sys.argv[2], encoding='utf-8') as f:
        orig = [json.loads(json.loads(line)) for line in f]
    with open(sys.argv[3], encoding='utf-8') as f:
        ours = [json.loads(line) for line in f]
    if len(orig) != len(ours):
        print('count differs', len(orig), len(ours))
        return 1
    for i, (a, b) in enumerate(zip(orig, ours)):
        if not strict_equal(a, b):
            print('document', i, 'differs:', json.dumps(a)[:300], 'vs', json.dumps(b)[:300])
            return 1
    return 0


sys.exit(main())
