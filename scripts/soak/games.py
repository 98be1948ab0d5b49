"""The served games and the byte-exact checks of every copy.

Each game is a folder of several files in nested folders (an empty one and an empty file among them), two
archives at its root and "version.ini". The bytes come from the seed, so two runs serve the same games. The
serving peers get copies of one template; every check compares with the template's digests, and the serving
peers' own copies are checked against them at the end too.
"""

import hashlib
import os
import random
import shutil

# (relative path inside the game folder, share of the game's size); None marks a folder.
LAYOUT = (
    ("{id}.ovk", 0.35),
    ("{id}-extra.ovk", 0.10),
    ("data", None),
    ("data/base.bin", 0.25),
    ("data/maps", None),
    ("data/maps/m1.bin", 0.15),
    ("data/maps/m2.bin", 0.10),
    ("docs", None),
    ("docs/readme.txt", 0.05),
    ("docs/empty.txt", 0.0),
    ("saves", None),
)
RESERVED = ("local", ".local.installing", ".local.backup", ".vessiq_owned")


def game_ids(count):
    return [f"g{k}" for k in range(1, count + 1)]


def make_template(folder, seed, game_id, size):
    """Writes the game into folder/game_id and returns its manifest: {relative path: (is_dir, size, sha256)}."""
    root = os.path.join(folder, game_id)
    os.makedirs(root)
    manifest = {}
    for pattern, share in LAYOUT:
        rel = pattern.format(id=game_id)
        path = os.path.join(root, rel)
        if share is None:
            os.makedirs(path, exist_ok=True)
            manifest[rel] = (True, 0, None)
            continue
        data = random.Random(f"{seed}:{game_id}:{rel}").randbytes(int(size * share))
        with open(path, "wb") as f:
            f.write(data)
        manifest[rel] = (False, len(data), hashlib.sha256(data).hexdigest())
    version = f"202401{int(game_id[1:]) % 100:02d}\n".encode()
    with open(os.path.join(root, "version.ini"), "wb") as f:
        f.write(version)
    manifest["version.ini"] = (False, len(version), hashlib.sha256(version).hexdigest())
    return manifest


def serve_copy(template, games_dir, game_id):
    shutil.copytree(os.path.join(template, game_id), os.path.join(games_dir, game_id))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def first_difference(path, template_path):
    with open(path, "rb") as a, open(template_path, "rb") as b:
        offset = 0
        while True:
            x, y = a.read(1 << 16), b.read(1 << 16)
            if x != y:
                return offset + next((i for i, (p, q) in enumerate(zip(x, y)) if p != q), min(len(x), len(y)))
            if not x:
                return None
            offset += len(x)


def check_copy(root, manifest, template_root):
    """Problems of a completed copy at `root`: missing or extra entries, wrong sizes, wrong bytes (with offset)."""
    problems = []
    for rel, (is_dir, size, sha) in sorted(manifest.items()):
        path = os.path.join(root, rel)
        if is_dir:
            if not os.path.isdir(path) or os.path.islink(path):
                problems.append(f"{rel}: folder missing")
            continue
        if not os.path.isfile(path) or os.path.islink(path):
            problems.append(f"{rel}: file missing")
        elif os.path.getsize(path) != size:
            problems.append(f"{rel}: {os.path.getsize(path)} bytes, not {size}")
        elif digest(path) != sha:
            offset = first_difference(path, os.path.join(template_root, rel))
            problems.append(f"{rel}: wrong bytes from offset {offset}")
    for here, folders, files in os.walk(root):
        rel_here = os.path.relpath(here, root)
        if rel_here == ".":
            folders[:] = [f for f in folders if f not in RESERVED]
        for name in folders + files:
            rel = os.path.normpath(os.path.join(rel_here, name))
            if rel not in manifest and name not in RESERVED:
                problems.append(f"{rel}: not part of the game")
    return problems


def check_installed(root, manifest):
    """Problems of the installed copy: the test unpacker copies each root archive X.ovk to local/X."""
    problems = []
    for rel, (is_dir, size, sha) in sorted(manifest.items()):
        if is_dir or "/" in rel or not rel.endswith(".ovk"):
            continue
        path = os.path.join(root, "local", rel[:-len(".ovk")])
        if not os.path.isfile(path):
            problems.append(f"local/{rel[:-4]}: missing")
        elif digest(path) != sha:
            problems.append(f"local/{rel[:-4]}: wrong bytes")
    return problems
