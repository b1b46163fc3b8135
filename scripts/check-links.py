#!/usr/bin/env python3
"""Checks the relative links and images of Markdown files.

Usage, from the repository's top folder: scripts/check-links.py PATH...
(files, or folders whose *.md are read). Every relative link or image must name
a file or folder that exists inside the current folder, and every #anchor must
match a heading (or an <a id/name>) of the Markdown file it points into, by
GitHub's anchor rules. Links to other sites are not followed. Prints one line
per broken link and exits with 1 if there is one.
"""
import os
import re
import sys
import unicodedata
import urllib.parse

FENCE = re.compile(r'^ {0,3}(`{3,}|~{3,})')
ATX = re.compile(r'^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$')
SETEXT = re.compile(r'^ {0,3}(=+|-+)[ \t]*$')
INLINE_CODE = re.compile(r'(`+)(.+?)\1')
# [text](target "title") and ![alt](target); one level of parentheses inside the target.
INLINE_LINK = re.compile(r'!?\[(?:[^\]\\]|\\.)*\]\(\s*<?((?:[^()\s<>]|\([^()\s]*\))*)>?(?:\s+(?:"[^"]*"|\'[^\']*\'|\([^)]*\)))?\s*\)')
REFERENCE = re.compile(r'^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$')
HTML_TARGET = re.compile(r'<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*"([^"]*)"', re.IGNORECASE)
HTML_ANCHOR = re.compile(r'<a\b[^>]*?\b(?:id|name)\s*=\s*"([^"]*)"', re.IGNORECASE)
SCHEME = re.compile(r'^[A-Za-z][A-Za-z0-9+.-]*:')


def prose_lines(text):
    """Yields (line number, line) outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.split('\n'), 1):
        match = FENCE.match(line)
        if fence:
            if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence):
                fence = None
            continue
        if match:
            fence = match.group(1)
            continue
        yield number, line


def slug(heading):
    """GitHub's anchor of a heading: the text as shown, lower case, punctuation dropped, blanks as hyphens."""
    text = re.sub(r'!?\[([^\]]*)\]\([^)]*\)', r'\1', heading)
    text = re.sub(r'<[^>]+>', '', text)
    text = text.replace('`', '').replace('*', '')
    kept = []
    for char in text.lower():
        category = unicodedata.category(char)
        if char in ' -_' or category[0] in 'LNM':
            kept.append('-' if char == ' ' else char)
    return ''.join(kept)


def anchors(text):
    """Every anchor a file offers, repeated headings numbered as GitHub numbers them."""
    found, seen = set(), {}
    previous = ''
    for _, line in prose_lines(text):
        heading = None
        match = ATX.match(line)
        if match:
            heading = match.group(2) or ''
        elif SETEXT.match(line) and previous.strip() and not previous.startswith(('    ', '\t')):
            heading = previous.strip()
        if heading is not None:
            base = slug(heading)
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f'{base}-{count}')
        found.update(a for a in HTML_ANCHOR.findall(line))
        previous = line if heading is None else ''
    return found


def targets(text):
    """(line number, target) of every link and image outside code."""
    for number, line in prose_lines(text):
        line = INLINE_CODE.sub('', line)
        for pattern in (INLINE_LINK, HTML_TARGET):
            for target in pattern.findall(line):
                yield number, target
        match = REFERENCE.match(line)
        if match:
            yield number, match.group(1)


def check_file(path, root, cache):
    problems = []
    text = read(path, cache)
    for number, target in targets(text):
        if not target or SCHEME.match(target) or target.startswith('//'):
            continue
        name, _, anchor = target.partition('#')
        name = urllib.parse.unquote(name)
        anchor = urllib.parse.unquote(anchor)
        where = f'{path}:{number}: {target}'
        if name.startswith('/'):
            resolved = os.path.normpath(os.path.join(root, name.lstrip('/')))
        else:
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if os.path.commonpath([os.path.abspath(resolved), os.path.abspath(root)]) != os.path.abspath(root):
            problems.append(f'{where}: points outside the repository')
            continue
        if not os.path.exists(resolved):
            problems.append(f'{where}: no such file')
            continue
        if not anchor or not resolved.endswith('.md') or os.path.isdir(resolved):
            continue
        if anchor not in anchors(read(resolved, cache)):
            problems.append(f'{where}: no heading with that anchor in {resolved}')
    return problems


def read(path, cache):
    if path not in cache:
        with open(path, encoding='utf-8') as f:
            cache[path] = f.read()
    return cache[path]


def markdown_files(paths):
    for path in paths:
        if os.path.isdir(path):
            for entry in sorted(os.listdir(path)):
                if entry.endswith('.md'):
                    yield os.path.join(path, entry)
        else:
            yield path


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    cache, problems, count = {}, [], 0
    for path in markdown_files(argv[1:]):
        count += 1
        problems += check_file(path, os.getcwd(), cache)
    for problem in problems:
        print(problem)
    print(f'{count} files, {len(problems)} broken links')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
