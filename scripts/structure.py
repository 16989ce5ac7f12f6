#!/usr/bin/env python3
"""Structure figures of the scheduler library: files per folder, the longest
functions, and includes that point up the pipeline (input < core <
improvement, reuse, check < entry point). Usage: structure.py REPOSITORY_ROOT"""
import os, re, sys

# Where each file of the flat layout (before the folders) belongs; in the
# folder layout a file's folder says it.
FOLDER_OF = {}
for f in ['snapshot', 'snapshot_reader', 'snapshot_rules', 'memory_elements']: FOLDER_OF[f] = 'input'
for f in ['problem', 'hazards', 'prepared_phase', 'materialized_schedule', 'greedy', 'priority', 'binary_heap']: FOLDER_OF[f] = 'core'
for f in ['improvement', 'widths', 'critical_neighborhood', 'critical_neighborhood_detail', 'matching_waves', 'ready_matching']: FOLDER_OF[f] = 'improvement'
FOLDER_OF['cache'] = 'reuse'; FOLDER_OF['validation'] = 'check'
FOLDER_OF['scheduling'] = 'entry'; FOLDER_OF['error'] = 'base'
RANK = {'base': 0, 'input': 1, 'core': 2, 'improvement': 3, 'reuse': 3, 'check': 3, 'entry': 4}

def role(path):
    """The layer of a path relative to src/codegen/exchange, extension optional."""
    parts = path.split('/')
    if len(parts) > 1:
        return 'improvement' if parts[0] == 'order' else parts[0]
    return FOLDER_OF.get(os.path.splitext(parts[0])[0], '?')

CONTROL = re.compile(r'^\s*(if|for|while|switch|else|do|catch|try|return|case)\b')

def functions(path):
    lines = open(path).read().split('\n')
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if stripped.endswith('{') and not CONTROL.match(stripped) and not stripped.startswith(('namespace', 'class', 'struct', 'enum', 'union', '//', '#')) \
           and '=' not in stripped.split('(')[0] and '[' not in stripped.split('(')[0]:
            # signature: walk back to the line holding the name and '('
            j = i
            sig = stripped
            while '(' not in sig and j > 0 and lines[j - 1].strip() and not lines[j - 1].strip().endswith((';', '}', '{')):
                j -= 1
                sig = lines[j].strip() + ' ' + sig
            while j > 0 and lines[j - 1].strip() and not lines[j - 1].strip().endswith((';', '}', '{', ':')) \
                  and not lines[j - 1].strip().startswith(('//', '#', 'template')):
                j -= 1
                sig = lines[j].strip() + ' ' + sig
            m = re.search(r'([\w:~<>]+)\s*\(', sig)
            if m and ')' in sig and 'lambda' not in sig and not re.search(r'\[[^\]]*\]\s*\(', sig):
                depth = 0
                k = i
                while k < len(lines):
                    code = re.sub(r"'(\\.|[^'\\])'", "", re.sub(r'"(\\.|[^"\\])*"', '""', lines[k].split('//')[0]))
                    depth += code.count('{') - code.count('}')
                    if depth <= 0: break
                    k += 1
                out.append((k - j + 1, m.group(1), os.path.relpath(path), j + 1))
                i = k + 1
                continue
        i += 1
    return out

def main(root):
    lib = os.path.join(root, 'src/codegen/exchange')
    per_folder = {}
    files = []
    for d, _, names in os.walk(lib):
        for n in names:
            if n.endswith(('.h', '.cpp')):
                files.append(os.path.join(d, n))
                per_folder.setdefault(os.path.relpath(d, lib), []).append(n)
    print('files per folder of src/codegen/exchange:')
    for folder in sorted(per_folder):
        print(f'  {folder:22} {len(per_folder[folder])}')
    funcs = []
    for f in files:
        if f.endswith('.cpp'):
            funcs += [(n, name, os.path.relpath(p, root), line) for n, name, p, line in functions(f)]
    funcs.sort(reverse=True)
    print('10 longest functions (lines):')
    for n, name, p, line in funcs[:10]:
        print(f'  {n:4}  {name}  {p}:{line}')
    print('upward includes (a lower layer includes a higher one):')
    count = 0
    for f in files:
        for m in re.finditer(r'#include "codegen/exchange/([\w/]+)\.h"', open(f).read()):
            if RANK.get(role(m.group(1)), 0) > RANK.get(role(os.path.relpath(f, lib)), 0):
                count += 1
                print(f'  {os.path.relpath(f, root)} -> {m.group(1)}.h')
    est = os.path.join(root, 'src/codegen/estimate')
    for n in os.listdir(est):
        for m in re.finditer(r'#include "codegen/exchange/([\w/]+)\.h"', open(os.path.join(est, n)).read()):
            if RANK.get(role(m.group(1)), 0) > RANK['input']:
                count += 1
                print(f'  src/codegen/estimate/{n} -> {m.group(1)}.h')
    print(f'  total {count}')

main(sys.argv[1])
