#!/usr/bin/env python3
# Usage: scripts/function-lengths.py [--limit=N] FILE...
# Lengths of C++ function bodies (signature to closing brace; member functions inside class bodies
# included, lambdas counted with the function that holds them). Prints those over the limit.
import re, sys

number = re.compile(r'(?<![\w.])\d[\w.\']*$')

def strip(text):
    # Comments, string and character literals become blanks; newlines stay for line numbers.
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i); j = n if j < 0 else j
            out.append(' ' * (j - i)); i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2); j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j])); i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(')' + m.group(1) + '"', i) + len(m.group(1)) + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:end])); i = end
        elif c in '"\'':
            if c == "'" and number.search(text, 0, i):  # a digit separator: 12'000
                out.append(' '); i += 1; continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append(' ' * (j + 1 - i)); i = j + 1
        else:
            out.append(c); i += 1
    return ''.join(out)

def functions(path):
    text = strip(open(path, encoding='utf-8').read())
    # Preprocessor lines ("#if defined(X)") are no part of a declaration.
    text = re.sub(r'^[ \t]*#.*$', lambda m: ' ' * len(m.group(0)), text, flags=re.M)
    stack = []          # kinds of the open braces: ns, class, func, other
    head_start = 0      # where the text before the next brace at this level starts
    line_of = lambda p: text.count('\n', 0, p) + 1
    for i, c in enumerate(text):
        if c in ';':
            if not stack or stack[-1] in ('ns', 'class'):
                head_start = i + 1
        elif c == '{':
            head = text[head_start:i]
            inside = any(isinstance(k, tuple) for k in stack)
            if inside:
                kind = 'other'
            elif re.search(r'\b(namespace|extern)\b', head) and '(' not in head:
                kind = 'ns'
            elif re.search(r'\b(class|struct|union|enum)\b', head) and '(' not in head:
                kind = 'class'
            elif '(' in head and not re.search(r'=\s*$', head):
                kind = 'func'
            else:
                kind = 'other'
            start = head_start + len(head) - len(head.lstrip())
            stack.append((kind, start) if kind == 'func' else kind)
            if kind != 'func':
                head_start = i + 1
        elif c == '}':
            top = stack.pop() if stack else None
            if isinstance(top, tuple):
                yield line_of(top[1]), line_of(i) - line_of(top[1]) + 1, text[top[1]:text.find('\n', top[1])].strip()
            if not stack or stack[-1] in ('ns', 'class'):
                head_start = i + 1
    
limit = 100
args = sys.argv[1:]
if args and args[0].startswith('--limit='):
    limit = int(args.pop(0).split('=')[1])
total = over = 0
for path in args:
    for line, length, sig in functions(path):
        total += 1
        if length > limit:
            over += 1
            print(f'{path}:{line}: {length} lines: {sig}')
print(f'{total} functions checked in {len(args)} files, {over} over {limit} lines')
