"""The sites users have, for the page editor's browser tests: one made by
hugo new site (YAML pages and archetype), and the example site with a page
whose TOML front matter is full of what a rewrite would lose."""

import os
import re
import shutil

import browsertest

# Comments, odd spacing, datetimes (offset and local), integers, floats,
# nested tables and an array of tables.
RICH_TOML = """+++
# A page written by hand, the way people do.
title = "Rich page"   # the title, quoted
date = 2026-12-01T10:00:00Z
lastmod = 2026-12-02T08:30:00+01:00
weight = 3
draft = false
tags = [ "one", "two" ]   # spaced as typed

[params]
  author = "Ann"
  rating = 4.5
  count = 12
  [params.nested]
  when = 1979-05-27T07:32:00-08:00
  day = 2026-12-01

[[params.links]]
name = "Home"
url = "/"
[[params.links]]
name = "Posts"   # the second
url = "/posts/"
+++
The body of a rich page.
"""

# Shows how Hugo read every value of a page, with its Go type.
PARAMS_LAYOUT = """{{ define "main" }}<h1>{{ .Title }}</h1>
{{ $when := "2006-01-02T15:04:05Z07:00" }}
<p id="values">date={{ .Date.Format $when }} lastmod={{ .Lastmod.Format $when }} weight={{ printf "%T:%v" .Weight .Weight }} draft={{ .Draft }}
{{ range $k, $v := .Params }}{{ $k }}={{ printf "%T:%v" $v $v }}
{{ end }}</p>
{{ .Content }}{{ end }}
"""

# An archetype with no template actions: the editor fills a new page from it.
POSTS_ARCHETYPE = "---\n# Written in the browser.\ndraft: false\ntags: [notes]\n---\nA new post.\n"

# A page that is not a draft, for saving as one.
PUBLISHED_YAML = "---\ntitle: \"Published\"\ndate: 2026-12-01T10:00:00Z\ndraft: false\n---\nOut in the open.\n"


# A page whose layout leaves the partial out.
BARE_PAGE = "---\ntitle: Bare\nlayout: bare\n---\nNo editor here.\n"
BARE_LAYOUT = "<!DOCTYPE html>\n<html><head><title>{{ .Title }}</title></head><body><h1>{{ .Title }}</h1></body></html>\n"


def hugo_new_site(test, tmp):
    """hugo new site, its first post made by hugo new (a YAML draft), a page
    that is no draft, one whose layout lacks the partial, and a plain
    archetype for posts."""
    return browsertest.make_hugo_new_site(test, tmp, pages=["posts/first-post.md"], files={
        "archetypes/posts.md": POSTS_ARCHETYPE, "content/posts/published.md": PUBLISHED_YAML,
        "content/posts/bare.md": BARE_PAGE, "layouts/_default/bare.html": BARE_LAYOUT})


def first_post_edit(body):
    """What both browsers' editors type into the first post, field by field
    in this order."""
    return {"title": "First post, edited", "tags": "notes, yaml", "body": body,
            "rest": "description: Made by hugo new   # kept as typed\n"}


def first_post_edited(original, body):
    """The first post as hugo new wrote it (original) once first_post_edit(body)
    is saved: its YAML block kept line for line, the new title in place, the
    tags and the typed line after draft."""
    block = original[len("---\n"):original.index("\n---\n") + 1]
    return ("---\n" + block.replace("title: \"First Post\"\n", "title: \"First post, edited\"\n")
            .replace("draft: true\n", "draft: true\ntags: [notes, yaml]\n"
                     "description: Made by hugo new   # kept as typed\n") + "---\n" + body)


def make_rich_toml_site(test, tmp):
    """The example site with the rich page and a layout that shows how Hugo
    read its values."""
    site = os.path.join(tmp, "site")
    shutil.copytree(browsertest.EXAMPLE_SITE, site)
    browsertest.write_files(site, {"content/posts/rich.md": RICH_TOML, "layouts/posts/single.html": PARAMS_LAYOUT})
    browsertest.init_site_repository(test, site)
    return site


def rendered_values(test, site):
    """How Hugo reads the rich page: its rendered values, from a build of
    the site as committed into a directory of its own."""
    out = os.path.join(test.tmp, "render-%d" % len([n for n in os.listdir(test.tmp) if n.startswith("render-")]))
    browsertest.hugo("--source", site, "--quiet", "--destination", out)
    with open(os.path.join(out, "posts", "rich", "index.html"), encoding="utf-8") as f:
        html = f.read()
    return re.search(r'<p id="values">(.*?)</p>', html, re.S).group(1)


def one_line_changed(before, after):
    """The lines of after that differ from before's, as (old, new) pairs;
    the whole texts when the number of lines differs."""
    a, b = before.split("\n"), after.split("\n")
    if len(a) != len(b):
        return [(before, after)]
    return [(x, y) for x, y in zip(a, b) if x != y]
