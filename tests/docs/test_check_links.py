#!/usr/bin/env python3
"""The link check: each row is a small tree of Markdown files and the broken links it must report."""
import contextlib
import importlib.util
import io
import os
import pathlib
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / 'scripts' / 'check-links.py'
script_module = importlib.util.spec_from_file_location('check_links', SCRIPT)
check_links = importlib.util.module_from_spec(script_module)
script_module.loader.exec_module(check_links)

PAGE = '''# Watching controllers with Prometheus
## `zomar-exporter`
## The outputs, and module=identity
## Ports 80 and 100
## Beállítás – Vezérlők
## Notes
## Notes
Setext heading
--------------
<a id="custom-spot"></a>
'''

# (row name, files of the tree, the file checked, the broken targets it must report)
ROWS = [
    ('every kind of good link', {
        'docs/page.md': PAGE,
        'docs/pic.png': '',
        'README.md': '[a](docs/page.md) ![b](docs/pic.png) [c](docs/page.md#zomar-exporter) '
                     '[d](docs/page.md#the-outputs-and-moduleidentity) [e](docs/page.md#ports-80-and-100) '
                     '[f](docs/page.md#beállítás--vezérlők) [g](docs/page.md#notes-1) '
                     '[h](docs/page.md#setext-heading) [i](docs/page.md#custom-spot) [j](docs/ "folder") '
                     '[l](docs/page.md#be%C3%A1ll%C3%ADt%C3%A1s--vez%C3%A9rl%C5%91k)\n'
                     '[ref]: docs/page.md#notes\n<img src="docs/pic.png">\n',
    }, 'README.md', []),
    ('a missing file, a missing image and a missing reference', {
        'README.md': 'see [the page](docs/gone.md) and ![pic](docs/gone.png)\n\n[ref]: docs/other.md\n',
    }, 'README.md', ['docs/gone.md: no such file', 'docs/gone.png: no such file', 'docs/other.md: no such file']),
    ('an anchor that no heading has', {
        'docs/page.md': PAGE,
        'README.md': '[a](docs/page.md#ports-80-100) [b](docs/page.md#notes-2) [c](#nowhere) [k](docs/page.md#Notes)\n# Here\n[d](#here)\n',
    }, 'README.md', ['docs/page.md#ports-80-100: no heading', 'docs/page.md#notes-2: no heading',
                     '#nowhere: no heading', 'docs/page.md#Notes: no heading']),
    ('a link out of the repository', {
        'README.md': '[up](../outside.md)\n',
    }, 'README.md', ['../outside.md: points outside the repository']),
    ('links in code, and to other sites, are not followed', {
        'README.md': '```\n[a](gone.md)\n```\n`[b](gone.md)` [c](https://example.org/x.md#y) '
                     '<https://example.org> [d](mailto:a@b.c)\n',
    }, 'README.md', []),
    ('a heading inside a code block is no anchor', {
        'docs/page.md': '```sh\n# on the central Prometheus\n```\n',
        'README.md': '[a](docs/page.md#on-the-central-prometheus)\n',
    }, 'README.md', ['#on-the-central-prometheus: no heading']),
    ('relative to the linking file', {
        'docs/a.md': '[b](b.md#b) [root](../README.md)\n',
        'docs/b.md': '# B\n',
        'README.md': '',
    }, 'docs/a.md', []),
]


class CheckLinks(unittest.TestCase):
    def test_rows(self):
        for name, files, checked, expected in ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    pathlib.Path(root, path).write_text(text, encoding='utf-8')
                problems = check_links.check_file(os.path.join(root, checked), root, {})
                self.assertEqual(len(problems), len(expected), problems)
                for problem, wanted in zip(problems, expected):
                    self.assertIn(wanted, problem)

    def test_the_command_fails_on_a_broken_link_and_names_it(self):
        with tempfile.TemporaryDirectory() as root:
            pathlib.Path(root, 'docs').mkdir()
            pathlib.Path(root, 'docs', 'a.md').write_text('# A\n[b](b.md)\n')
            pathlib.Path(root, 'docs', 'c.md').write_text('[a](a.md#a)\n')
            cwd = os.getcwd()
            os.chdir(root)
            try:
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    status = check_links.main(['check-links.py', 'docs'])
            finally:
                os.chdir(cwd)
            self.assertEqual(status, 1)
            self.assertIn('docs/a.md:2: b.md: no such file', out.getvalue())
            self.assertIn('2 files, 1 broken links', out.getvalue())


if __name__ == '__main__':
    unittest.main()
